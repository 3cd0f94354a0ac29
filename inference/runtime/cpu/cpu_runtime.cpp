#include "inference/runtime/cpu/cpu_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <map>
#include <vector>

#include "base/file/open_file.h"
#include "base/utils/half.h"
#include "base/utils/layout.h"
#include "base/utils/quantize.h"
#include "base/utils/reorder.h"
#include "inference/core/container.h"
#include "inference/core/creator_table.h"
#include "inference/core/layer.h"
#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/cpu_cores.h"

namespace nolkllm {

int global_cpu_count = -1;

int checkCPUCount(const char* path) {
  // open and read rather than a FILE, which would take memory from the heap while the library loads.
  int fd = -1;
  const nolkfile::Opened opened = nolkfile::open_file(__func__, NOLK_REFUSED_LINE, [&] {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0;
  });
  if (opened == nolkfile::Opened::kMissing) NOLK_LOGE("Unable to open /proc/cpuinfo, check failed!");
  if (fd < 0) return -1;
  // The text is cut as a line reader with a 1024-byte buffer cuts it: a piece ends after a newline or at
  // 1023 characters, and each piece is judged on its own by its first 9 bytes.
  constexpr size_t kPieceMax = 1023;
  char buffer[1024];
  char head[9];
  size_t piece = 0;  // characters of the current piece so far
  int count = 0;
  const auto judge = [&] {
    if (piece >= sizeof(head) && std::memcmp(head, "processor", sizeof(head)) == 0) ++count;
    piece = 0;
  };
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) judge();  // the piece the end of the file cut short; a failed read drops it
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (piece < sizeof(head)) head[piece] = buffer[i];
      if (++piece == kPieceMax || buffer[i] == '\n') judge();
    }
  }
  close(fd);
  return count == 0 ? -1 : count;
}

CPURuntime::CPURuntime()
    : cpu_mem_util_(new CPUMemoryUtil()), time_profiling_(std::make_shared<CPUTimeProfilng>()) {}

CPURuntime::~CPURuntime() {
  if (cpu_mem_util_ != nullptr && !weights_in_place_) cpu_mem_util_->freeMemory(weight_buffer_);
  weight_buffer_ = nullptr;
  weight_base_ = nullptr;
  std::free(fp32_weights_);
  delete cpu_mem_util_;
  time_profiling_.reset();
}

int CPURuntime::_getNumThreads(int power_mode) {
  return selectCoreThreads(power_mode, global_cpu_count, processCpuRanking(), processCoreSelectionEnv());
}

namespace {

size_t blockBytes(const MemBlock* block) {
  return static_cast<size_t>(std::max(block->size_, 0)) * static_cast<size_t>(std::max(block->elem_size_, 0));
}

// N, C, H, W of a shape, each as its absolute value; missing dimensions count as 1.
struct Nchw {
  int n, c, h, w;
  size_t count() const { return static_cast<size_t>(n) * c * h * w; }
};

Nchw nchwOf(const std::vector<int>& shape) {
  auto at = [&](size_t i) { return i < shape.size() ? std::abs(shape[i]) : 1; };
  return {at(0), at(1), at(2), at(3)};
}

const char kDumpFile[] = "./sdcard/models/nolk_output_layer%d.txt";

// Writes `count` floats, one per line, for debugging a layer's output.
void dumpOutput(const FeatureMap* source, const float* values, size_t count) {
  NOLK_LOGD("layer %s output data: ", source->name_.c_str());
  char path[128];
  std::snprintf(path, sizeof(path), kDumpFile, source->id_);
  FILE* file = nullptr;
  const nolkfile::Opened opened = nolkfile::open_file("copyBufferToHost", NOLK_REFUSED_LINE, [&] {
    file = std::fopen(path, "w");
    return file != nullptr;
  });
  if (opened == nolkfile::Opened::kMissing) NOLK_LOGE_F("copyBufferToHost", "cannot open %s for the output dump.", path);
  if (file == nullptr) return;
  for (size_t i = 0; i < count; ++i) std::fprintf(file, "%.16f\n", values[i]);
  std::fclose(file);
}

}  // namespace

int CPURuntime::copyBufferToDevice(const void* data, size_t size, bool weights, FeatureMap* destination,
                                   std::vector<int>* shape, int /*reserved*/) {
  if (weights) return copyWeightsToDevice(data, size);
  if (data == nullptr || destination == nullptr) return -4;
  return copyInputToDevice(data, size, destination, shape != nullptr ? *shape : destination->dims_);
}

// The whole weight buffer: used in place, or copied (fp16 weights keep their half-precision half and
// get a zeroed single-precision area that operator creation fills).
int CPURuntime::copyWeightsToDevice(const void* data, size_t size) {
  if (weights_in_place_) {
    weight_buffer_ = weight_base_ = const_cast<void*>(data);
    weight_bytes_ = data != nullptr ? size : 0;
    return 0;
  }
  if (cpu_mem_util_ == nullptr) {
    NOLK_LOGE_F("copyBufferToDevice", "cpu_mem_util_ is nullptr.");
    return -4;
  }
  const size_t bytes = quant_type_ == 4 ? size / 2 : size;
  if (data == nullptr && bytes > 0) return -4;
  void* copy = cpu_mem_util_->allocMemory(bytes);
  if (copy == nullptr) {
    NOLK_LOGE_F("copyBufferToDevice", "weight alloc memory [%zu] failed.", bytes);
    return -4;
  }
  if (bytes > 0) std::memcpy(copy, data, bytes);
  cpu_mem_util_->freeMemory(weight_buffer_);  // a repeated copy replaces the previous one
  weight_buffer_ = weight_base_ = copy;
  weight_bytes_ = bytes;
  if (quant_type_ == 4) {
    cpu_mem_util_->freeMemory(fp32_weights_);
    fp32_weights_ = static_cast<float*>(cpu_mem_util_->allocMemory(size));
    fp32_weight_bytes_ = fp32_weights_ != nullptr ? size : 0;
    if (fp32_weights_ == nullptr) return -4;
  }
  return 0;
}

// Floats, except a uint8 model given one byte an element; a uint8 model given any other size, and a
// layout the copy does not support, read nothing.
size_t CPURuntime::inputBytes(size_t size, size_t count) const {
  switch (data_format_) {
    case 1:
      return count * 4;
    case 0:
    case 3:
      if (quant_type_ == 1) return size == count ? count : size == count * 4 ? count * 4 : 0;
      return quant_type_ == 2 || (quant_type_ == 0 && data_format_ == 0) ? count * 4 : 0;
    default:
      return 0;
  }
}

// One input in the caller's NCHW layout (floats, or bytes for 8-bit models) into the feature map's
// block in the net's layout. Input shorter than the layout needs, or more than the block's memory holds,
// is refused; a quantised model's input of an unexpected size is left uncopied.
int CPURuntime::copyInputToDevice(const void* data, size_t size, FeatureMap* destination,
                                  const std::vector<int>& shape) {
  const int64_t counted = elementCount(destination->dims_);
  MemBlock* block = destination->memBlock();
  if (block == nullptr || block->data_ == nullptr || counted < 0) return -4;
  const size_t count = static_cast<size_t>(counted);
  const Nchw s = nchwOf(shape);
  // The blocked layouts are written from `shape`: the host data must hold that shape.
  const bool blocked_layout = data_format_ == 1 || data_format_ == 3;
  if (checkInputSize(*destination, size, blocked_layout ? s.count() : count) != 0) return -4;
  auto fits = [&](size_t block_bytes) {
    if (block_bytes <= block->held_bytes_) return true;
    NOLK_LOGE_F("copyBufferToDevice", "feature map [%s] needs %zu bytes, its memory block holds %zu.",
                destination->name_.c_str(), block_bytes, block->held_bytes_);
    return false;
  };
  const auto* floats = static_cast<const float*>(data);
  auto* bytes = static_cast<uint8_t*>(block->data_);
  const float scale = destination->scale_;
  const int zero_point = destination->zero_point_;

  switch (data_format_) {
    case 0:
      if (quant_type_ == 0) {
        if (!fits(count * 4)) return -4;
        std::memcpy(block->data_, data, count * 4);
      } else if (quant_type_ == 1 && size == count) {
        NOLK_LOGD("uint8 model with uint8 input data, do not need quantize");
        if (!fits(count)) return -4;
        std::memcpy(block->data_, data, count);
      } else if (quant_type_ == 1 && size == count * 4) {
        NOLK_LOGD("uint8 model with float input data, need quantize");
        if (!fits(count)) return -4;
        quantize(floats, bytes, static_cast<int>(count), scale, zero_point, 0, 255, num_threads_);
      } else if (quant_type_ == 2) {
        if (!fits(count)) return -4;
        quantize(floats, bytes, static_cast<int>(count), scale, zero_point, -128, 127, num_threads_);
      }
      return 0;
    case 1:
      if (!fits(ncxhwxCount(s.n, s.c, s.h, s.w, 4) * 4)) return -4;
      reorderTensorNCHWToNCxHWx(floats, static_cast<float*>(block->data_), s.n, s.c, s.h, s.w, 4, num_threads_);
      return 0;
    case 3: {
      const size_t blocked = ncxhwxCount(s.n, s.c, s.h, s.w, 8);
      if (quant_type_ == 1 && size == count) {
        if (!fits(blocked)) return -4;
        reorderTensorNCHWToNCxHWx(static_cast<const uint8_t*>(data), bytes, s.n, s.c, s.h, s.w, 8, num_threads_);
      } else if ((quant_type_ == 1 && size == count * 4) || quant_type_ == 2) {
        if (!fits(blocked)) return -4;
        const bool u8 = quant_type_ == 1;
        reorderTensorToNC8HW8AndQuantize(floats, bytes, s.n, s.c, s.h, s.w, scale, zero_point, u8 ? 0 : -128,
                                         u8 ? 255 : 127, num_threads_);
      }
      return 0;
    }
    default:
      NOLK_LOGE_F("copyBufferToDevice", "CPURuntime::copyBufferToDevice not support dataformat %u yet.",
                  static_cast<unsigned>(data_format_));
      return 0;
  }
}

// Copies a feature map out in NCHW order (8-bit data dequantised to floats); `offset` and `length`
// (elements, in NCHW order, whatever the layout) select a slice, a `length` of 0 or less the whole
// tensor. A non-zero `dump` also writes the values to a text file.
int CPURuntime::copyBufferToHost(FeatureMap* source, void* destination, int dump, int offset, int length) {
  if (source == nullptr || source->memBlock() == nullptr) return -4;
  const int64_t count = elementCount(source->dims_);
  if (count < 0) return -4;
  void* scratch = nullptr;
  if (destination == nullptr) {
    if (dump == 0) return 0;
    const size_t elem = static_cast<size_t>(std::max(elementSize(data_type_), 4));
    scratch = cpu_mem_util_ != nullptr ? cpu_mem_util_->allocMemory(static_cast<size_t>(count) * elem) : nullptr;
    if (scratch == nullptr) return -4;
    destination = scratch;
  }
  int result = copyToHost(source, destination, offset, length);
  if (result == 0 && dump != 0) dumpOutput(source, static_cast<const float*>(destination), static_cast<size_t>(count));
  std::free(scratch);
  return result;
}

int CPURuntime::copyToHost(FeatureMap* source, void* destination, int offset, int length) {
  const MemBlock* block = source->memBlock();
  const size_t count = static_cast<size_t>(elementCount(source->dims_));
  const int64_t slice = sliceCount(static_cast<int64_t>(count), offset, length, source->name_, __FILE__,
                                 "copyBufferToHost");
  if (slice < 0) return -4;
  const size_t n = static_cast<size_t>(slice);
  auto refuse = [&](size_t needed) {
    NOLK_LOGE_F("copyBufferToHost", "feature map [%s] needs %zu bytes, its memory block holds %zu.",
                source->name_.c_str(), needed, block->held_bytes_);
    return -4;
  };
  if (block->data_ == nullptr && (data_format_ == 0 || data_format_ == 1)) return -4;
  if (data_format_ == 0) {
    const size_t elem = static_cast<size_t>(elementSize(data_type_));
    const size_t end = (static_cast<size_t>(offset) + n) * elem;
    if (end > block->held_bytes_) return refuse(end);
    std::memcpy(destination, static_cast<const char*>(block->data_) + static_cast<size_t>(offset) * elem, n * elem);
    return 0;
  }
  if (data_format_ != 1 && data_format_ != 3) {
    NOLK_LOGE_F("copyBufferToHost", "CPURuntime::copyBufferToHost not support dataformat %u yet.",
                static_cast<unsigned>(data_format_));
    return 0;
  }
  if (data_format_ == 3 && quant_type_ != 1 && quant_type_ != 2) return 0;
  if (block->data_ == nullptr) return -4;
  const Nchw s = nchwOf(source->dims_);
  const size_t needed = data_format_ == 1 ? ncxhwxCount(s.n, s.c, s.h, s.w, 4) * 4 : ncxhwxCount(s.n, s.c, s.h, s.w, 8);
  if (needed > block->held_bytes_) return refuse(needed);
  // A slice is cut from the whole tensor in NCHW order, so it holds the same values as the whole copy.
  auto* out = static_cast<float*>(destination);
  std::vector<float> whole;
  if (n != count) {
    whole.resize(count);
    out = whole.data();
  }
  if (data_format_ == 1) {
    reorderNC4HW4ToNCHW(static_cast<const float*>(block->data_), out, s.n, s.c, s.h, s.w, num_threads_);
  } else {
    std::vector<uint8_t> gathered(count);
    reorderNCxHWxToNCHW(static_cast<const uint8_t*>(block->data_), gathered.data(), s.n, s.c, s.h, s.w, 8);
    if (quant_type_ == 1) {
      dequantize_uint8(gathered.data(), out, static_cast<int>(count), source->scale_, source->zero_point_,
                       num_threads_);
    } else {
      dequantize_int8(reinterpret_cast<const int8_t*>(gathered.data()), out, static_cast<int>(count), source->scale_,
                      source->zero_point_, num_threads_);
    }
  }
  if (n != count) std::memcpy(destination, whole.data() + offset, n * sizeof(float));
  return 0;
}

int CPURuntime::allocMemBlocks(MemBlockSet* set) {
  // The engine's resize path turns allocation off when it only needs the new sizes.
  if (!alloc_enabled_) return 0;
  if (set == nullptr || cpu_mem_util_ == nullptr) return -4;
  const std::vector<MemBlock*> blocks = set->find(NOLK_ARM_CPU);
  if (blocks.empty()) return -4;
  return all_in_one_ ? allocAllInOne(blocks) : allocOneByOne(set, blocks);
}

// One zeroed allocation for all blocks, each block starting on a 16-byte boundary.
int CPURuntime::allocAllInOne(const std::vector<MemBlock*>& blocks) {
  size_t total = 0;
  for (const MemBlock* block : blocks) {
    const size_t bytes = blockBytes(block);
    NOLK_LOGI("block size %zu , align size %zu", bytes, alignedSize(bytes));
    total += alignedSize(bytes);
  }
  // The first block holds the previous single allocation; the others only point into it.
  cpu_mem_util_->freeMemory(blocks[0]->data_);
  for (MemBlock* block : blocks) block->bind(nullptr, 0);
  auto* memory = static_cast<char*>(cpu_mem_util_->allocMemory(total));
  if (memory == nullptr) {
    NOLK_LOGE_F("allocMemBlocks", "allocMemBlocks alloc total memory [%zu] failed.", total);
    return -4;
  }
  size_t offset = 0;
  for (MemBlock* block : blocks) {
    block->bind(memory + offset, alignedSize(blockBytes(block)));
    offset += alignedSize(blockBytes(block));
  }
  return 0;
}

// One zeroed allocation per block. Blocks recorded in recorded_memblock_sizes, except the input being
// resized, keep their recorded contents across the reallocation.
int CPURuntime::allocOneByOne(MemBlockSet* set, const std::vector<MemBlock*>& blocks) {
  std::map<int, int> kept_layer_of_block;  // block index -> layer id
  for (const auto& recorded : recorded_memblock_sizes) {
    auto* block = static_cast<CPUMemBlock*>(set->find(NOLK_ARM_CPU, recorded.first));
    if (block != nullptr) kept_layer_of_block[block->id_] = recorded.first;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    MemBlock* block = blocks[i];
    const auto kept = kept_layer_of_block.find(static_cast<int>(i));
    // A block without data yet has nothing to keep.
    const bool keep = kept != kept_layer_of_block.end() && kept->second != resized_layer_id_ && block->data_ != nullptr;
    if (!keep) {
      cpu_mem_util_->freeMemory(block->data_);
      block->bind(nullptr, 0);
    }
    const size_t bytes = blockBytes(block);
    void* memory = cpu_mem_util_->allocMemory(bytes);
    if (memory == nullptr) {
      NOLK_LOGE_F("allocMemBlocks", "allocMemBlocks %d alloc memory [%d] failed.", static_cast<int>(i), block->size_);
      return -4;
    }
    if (!keep) {
      NOLK_LOGI("allocMemBlocks %d dividedly alloc memory %d success.", static_cast<int>(i), static_cast<int>(bytes));
      block->bind(memory, bytes);
      continue;
    }
    // What was recorded can be more than the old memory holds (a size planned but never allocated):
    // only what it holds is copied.
    const size_t copy_bytes = std::min(
        static_cast<size_t>(std::max(recorded_memblock_sizes[kept->second], 0)) * static_cast<size_t>(block->elem_size_),
        block->held_bytes_);
    if (bytes < copy_bytes) {
      // The block keeps its old data rather than losing it.
      NOLK_LOGE_F("allocMemBlocks", "found copy length %d is larger than current memory size %d.",
                  static_cast<int>(copy_bytes), static_cast<int>(bytes));
      cpu_mem_util_->freeMemory(memory);
      return -1;
    }
    std::memcpy(memory, block->data_, copy_bytes);
    cpu_mem_util_->freeMemory(block->data_);
    block->bind(memory, bytes);
  }
  return 0;
}

int CPURuntime::releaseMemBlocks(MemBlockSet* set) {
  if (set == nullptr || cpu_mem_util_ == nullptr) return -4;
  const std::vector<MemBlock*>& blocks = set->find(NOLK_ARM_CPU);
  if (blocks.empty()) return -4;
  if (all_in_one_) {
    cpu_mem_util_->freeMemory(blocks[0]->data_);  // the single allocation
  } else {
    for (MemBlock* block : blocks) cpu_mem_util_->freeMemory(block->data_);
  }
  for (MemBlock* block : blocks) block->bind(nullptr, 0);
  return 0;
}

namespace {

// Room for every op type of the library's creators and the few a test registers besides.
using OperatorTable = CreatorTable<int, CPURuntime::Creator, 128>;
OperatorTable cpu_operators;
OperatorTable cpu_llm_operators;

// The first creator of an op type stays, without a message.
void insertOperator(OperatorTable& table, int op_type, CPURuntime::Creator* creator, const char* func) {
  if (table.insert(op_type, creator) == CreatorInsert::kFull)
    NOLK_LOGE_F(func, "Creator table is full, type %d not stored.", op_type);
}

CPURuntime::Creator* findCreator(const OperatorTable& table, int op_type) {
  CPURuntime::Creator* creator = nullptr;
  table.find(op_type, &creator);
  return creator;
}

int channelBlock(int data_format) { return data_format == 1 ? 4 : data_format == 3 ? 8 : 0; }

bool isPlainFormat(int data_format) { return data_format == 0 || data_format == 2; }

}  // namespace

void insertCPUOperatorCreator(int op_type, CPURuntime::Creator* creator) {
  insertOperator(cpu_operators, op_type, creator, __func__);
}

void insertCPULLMOperatorCreator(int llm_op_type, CPURuntime::Creator* creator) {
  insertOperator(cpu_llm_operators, llm_op_type, creator, __func__);
}

CPURuntime::Creator* getCPUOperatorCreator(int op_type) { return findCreator(cpu_operators, op_type); }

CPURuntime::Creator* getCPULLMOperatorCreator(int llm_op_type) { return findCreator(cpu_llm_operators, llm_op_type); }

int64_t weightElementCount(const Tensor& weight, int op_type, int data_format) {
  const bool one_dimensional = weight.role_ == Tensor::kRoleOneValue;
  if (!one_dimensional && weight.role_ != Tensor::kRoleFullShape) return -1;
  int64_t count = 1;
  if (isPlainFormat(data_format)) {
    count = elementCount(weight.dims_);
  } else if (const int b = channelBlock(data_format); b != 0) {
    const bool convolution = op_type == 1 || op_type == 10 || op_type == 97 || op_type == 102;
    count = one_dimensional ? blockedCount(weight.dims_, b, {0})
            : convolution   ? blockedCount(weight.dims_, b, {0, 1})
                            : blockedCount(weight.dims_, b, {1});
  }
  return count >= 0 && count <= INT_MAX ? count : -1;
}

Operator* CPURuntime::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, LayerInfo* info) {
  if (info == nullptr || info->layer_table == nullptr || info->block_set == nullptr) return nullptr;
  const auto* layer = static_cast<const lite::LiteLayer*>(info->layer_table);
  const int op_type = static_cast<int>(layer->param_type());
  Creator* creator = getCPUOperatorCreator(op_type);
  if (creator == nullptr) {
    NOLK_LOGE("Cannot found operator %d in cpu operator map.", op_type);
    return nullptr;
  }
  if (_setMemBlock(inputs, outputs, info) != 0) return nullptr;
  for (Tensor* weight : weights) {
    if (weight != nullptr && weight->has_data_ && setUpWeight(*weight, op_type) != 0) return nullptr;
  }
  return creator->create(inputs, outputs, weights, layer, this);
}

Operator* CPURuntime::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, LayerInfo* info, int op_type) {
  // Another kind of layer description is the caller's mistake; it gets no operator, not an exception.
  const auto* llm_info = dynamic_cast<const LLMLayerInfo*>(info);
  if (llm_info == nullptr) {
    NOLK_LOGE("layer description of LLM op %d is not an LLM layer description.", op_type);
    return nullptr;
  }
  const LLMLayerInfo layer = *llm_info;
  if (layer.block_set == nullptr) return nullptr;
  Creator* creator = getCPULLMOperatorCreator(op_type);
  if (creator == nullptr) {
    NOLK_LOGE("Cannot found operator %d in cpu operator map.", op_type);
    return nullptr;
  }
  if (_setMemBlock(inputs, outputs, info) != 0) return nullptr;
  return creator->create(inputs, outputs, weights, layer.attrs, this, layer.llm_op_index);
}

// Sizes a weight tensor for the net's layout and points it at its data: in the weight buffer, or for
// fp16 weights at its single-precision copy, converted here from the half-precision data.
int CPURuntime::setUpWeight(Tensor& weight, int op_type) {
  if (weight.role_ == Tensor::kRoleFullShape || weight.role_ == Tensor::kRoleOneValue) {
    const int64_t count = weightElementCount(weight, op_type, data_format_);
    if (count < 0) {
      NOLK_LOGE_F("create", "weight [%s] has more than %d elements.", weight.name_.c_str(), INT_MAX);
      return -1;
    }
    weight.count_ = static_cast<int>(count);
  }
  if (weight_base_ == nullptr) {
    weight.memory_ = nullptr;
    return 0;
  }
  if (quant_type_ != 4) {
    if (weight.data_offset_ < 0 || static_cast<size_t>(weight.data_offset_) > weight_bytes_) {
      NOLK_LOGE_F("create", "weight [%s] starts outside the weight buffer.", weight.name_.c_str());
      return -1;
    }
    // The kernels read every element: the tensor's own element size, else the net's, else 4 bytes.
    int element_bytes = elementSize(weight.data_type_);
    if (element_bytes <= 0) element_bytes = elementSize(data_type_);
    if (element_bytes <= 0) element_bytes = 4;
    const size_t count = static_cast<size_t>(std::max(weight.count_, 0));
    if (count > (weight_bytes_ - static_cast<size_t>(weight.data_offset_)) / static_cast<size_t>(element_bytes)) {
      NOLK_LOGE_F("create", "weight [%s] of %zu elements ends outside the weight buffer.", weight.name_.c_str(), count);
      return -1;
    }
    char* data = static_cast<char*>(weight_base_) + weight.data_offset_;
    // The kernels load whole elements (and vectors of them) in place.
    if (reinterpret_cast<uintptr_t>(data) % static_cast<uintptr_t>(element_bytes) != 0) {
      NOLK_LOGE_F("create", "weight [%s] at byte %lld is not aligned to its %d-byte elements.", weight.name_.c_str(),
                  static_cast<long long>(weight.data_offset_), element_bytes);
      return -1;
    }
    weight.memory_ = data;
    return 0;
  }
  const size_t count = static_cast<size_t>(std::max(weight.count_, 0));
  const bool aligned = weight.fp16_offset_ % 2 == 0 && weight.data_offset_ % 4 == 0;
  const bool inside = weight.fp16_offset_ >= 0 && weight.data_offset_ >= 0 &&
                      static_cast<size_t>(weight.fp16_offset_) <= weight_bytes_ &&
                      count <= (weight_bytes_ - static_cast<size_t>(weight.fp16_offset_)) / 2 &&
                      static_cast<size_t>(weight.data_offset_) <= fp32_weight_bytes_ &&
                      count <= (fp32_weight_bytes_ - static_cast<size_t>(weight.data_offset_)) / 4;
  if (!aligned || !inside) {
    NOLK_LOGE_F("create", "fp16 weight [%s] of %zu elements lies outside the weight buffers.", weight.name_.c_str(),
                count);
    return -1;
  }
  weight.fp16_data_ = static_cast<char*>(weight_base_) + weight.fp16_offset_;
  float* converted = reinterpret_cast<float*>(reinterpret_cast<char*>(fp32_weights_) + weight.data_offset_);
  convertHalfToFloat(static_cast<const uint16_t*>(weight.fp16_data_), converted, count);
  weight.memory_ = converted;
  return 0;
}

int CPURuntime::_setMemBlock(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, LayerInfo* info) {
  for (std::vector<FeatureMap*>* list : {&outputs, &inputs}) {
    for (FeatureMap* feature : *list) {
      if (feature == nullptr || feature->memBlock() != nullptr) continue;
      MemBlock* block = info->block_set->find(NOLK_ARM_CPU, feature->id_);
      if (block == nullptr) {
        if (feature->graph_id_ == -1) {
          NOLK_LOGE("Cannot found cpu block for output feature_map, create op failed.");
          return -1;
        }
        if (info->common_block_set == nullptr) {
          NOLK_LOGE("common_set is nullptr, create op failed.");
          return -1;
        }
        block = info->common_block_set->findCommonBlock(NOLK_ARM_CPU, feature->graph_id_, feature->id_);
        if (block == nullptr) {
          NOLK_LOGE("Cannot found cpu common block for output feature_map, create op failed.");
          return -1;
        }
      }
      const int64_t count = cpuBlockElementCount(feature->dims_, data_format_);
      if (count < 0) {
        NOLK_LOGE("feature map [%s] has more than %d elements.", feature->name_.c_str(), INT_MAX);
        return -1;
      }
      feature->setMemBlock(block);
      feature->count_ = static_cast<int>(count);
    }
  }
  return 0;
}

void CPURuntime::setMemoryOption(bool multi, const std::vector<int>& list) {
  Runtime::setMemoryOption(multi, list);
  all_in_one_ = !multi;
}

Runtime* CPURuntimeCreator::create(const RuntimeConfig& config) const {
  NOLK_LOGD("CPURuntimeCreator::create");
  auto* runtime = new CPURuntime();
  runtime->data_format_ = config.data_format;
  runtime->data_type_ = config.data_type;
  runtime->llm_compute_type_ = config.llm_compute_type;
  runtime->framework_id_ = config.framework_id;
  runtime->quant_type_ = config.quant_type;
  runtime->neon_dotprod_ = config.neon_dotprod;
  runtime->max_sqlen_ = config.max_seq_len;
  // A failed selection (-1) or a cap of 0 leaves one thread; creation never fails for either.
  const int selected = runtime->_getNumThreads(config.power_mode);
  runtime->num_threads_ = std::max(1, std::min(selected, config.num_threads));
  runtime->initialized_ = true;
  runtime->weights_in_place_ = config.keep_model;
  if (!runtime->isInitialized()) {
    delete runtime;
    return nullptr;
  }
  return runtime;
}

}  // namespace nolkllm
