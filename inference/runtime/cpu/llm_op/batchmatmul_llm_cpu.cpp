#include "inference/runtime/cpu/llm_op/batchmatmul_llm_cpu.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "inference/core/mem_block.h"

namespace nolkllm {

BatchMatMulLLMCPUCreator::BatchMatMulLLMCPUCreator() : LLMCPUCreator(__FILE__, "BatchMatMulLLMCPUCreator") {}

BatchMatMulLLMCPU::BatchMatMulLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& /*weights*/, AttrMap& attrs, Runtime* runtime,
                                     int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  num_of_threads_ = operatorThreadCount(runtime);
  const LLMNolkModel::AttrValue& type = attrs["type"];
  type_ = type.value_case() == LLMNolkModel::AttrValue::kStringValue ? type.string_value() : "";
  const auto scale = attrs.find("scale");
  if (scale != attrs.end()) {
    scale_ = scale->second.value_case() == LLMNolkModel::AttrValue::kFloatValue ? scale->second.float_value() : 0.0f;
  }
  if (inputs.size() < 2 || outputs.empty() || inputs[0] == nullptr || inputs[1] == nullptr ||
      outputs[0] == nullptr) {
    NOLK_LOGE("BatchMatMulLLMCPU needs two inputs and an output, got %d and %d.", static_cast<int>(inputs.size()),
              static_cast<int>(outputs.size()));
    return;
  }
  input0_ = inputs[0];
  input1_ = inputs[1];
  output_ = outputs[0];
  valid_ = outputsApartFromInputs(inputs, outputs);
}

BatchMatMulLLMCPU::~BatchMatMulLLMCPU() { releaseScratch(); }

void BatchMatMulLLMCPU::releaseScratch() {
  std::free(src0_trans_);
  std::free(src1_trans_);
  std::free(dst_trans_);
  src0_trans_ = src1_trans_ = dst_trans_ = nullptr;
}

uint32_t BatchMatMulLLMCPU::nowMicros() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint32_t>(t.tv_sec) * 1000000u + static_cast<uint32_t>(t.tv_nsec / 1000);
}

namespace {

bool allNonNegative(std::initializer_list<int> dims) {
  for (int d : dims) {
    if (d < 0) return false;
  }
  return true;
}

// Bytes of one element of the net's data type as the kernels read it.
size_t bytesPerElement(int data_type) {
  return elementSize(data_type) > 0 ? static_cast<size_t>(elementSize(data_type)) : 4;
}

// Bytes of `dims` elements of `elem_size` bytes each; false when that does not fit 64 bits.
bool extentBytes(std::initializer_list<int> dims, size_t elem_size, uint64_t* bytes) {
  uint64_t n = elem_size;
  for (int d : dims) {
    if (d < 0 || __builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) return false;
  }
  *bytes = n;
  return true;
}

// malloc of `count` elements; true when nothing is needed or the block was had.
bool allocScratch(void** block, size_t elem_size, size_t count) {
  if (count == 0) return true;
  *block = std::malloc(elem_size * count);
  return *block != nullptr;
}

}  // namespace

int BatchMatMulLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  releaseScratch();
  ready_ = Mode::kNone;
  const std::vector<int>& a = input0_->dims_;
  const std::vector<int>& b = input1_->dims_;
  const size_t ra = a.size(), rb = b.size();
  // The kernels read the caches with strides from the first input's H and D and the matrices batch by
  // batch, so every shared extent must agree or they would read past the buffers.
  Mode mode = Mode::kNone;
  std::vector<int> shape;
  if (type_ == "QK" && ra == 4 && rb == 4) {
    s_ = a[1], h_ = a[2], d_ = a[3], l_ = b[1];
    if (b[2] == h_ && b[3] == d_ && allNonNegative({s_, h_, d_, l_})) mode = Mode::kQK, shape = {h_, s_, l_};
  } else if (type_ == "QKV" && ra == 3 && rb == 4) {
    h_ = a[0], s_ = a[1], l_ = a[2], d_ = b[3];
    if (b[1] == l_ && b[2] == h_ && allNonNegative({s_, h_, d_, l_})) mode = Mode::kQKV, shape = {s_, h_, d_};
  } else if (type_ == "NotTranspose" && ra == 3 && rb == 3) {
    s_ = a[0], h_ = a[1], d_ = a[2], l_ = b[2];  // N, M, K, P
    if (a[2] == b[1] && a[0] == b[0] && allNonNegative({s_, h_, d_, l_})) mode = Mode::kNotTranspose;
  } else if (type_ == "Transpose" && ra == 3 && rb == 3) {
    s_ = a[0], h_ = a[1], d_ = a[2], l_ = b[1];
    if (a[2] == b[2] && a[0] == b[0] && allNonNegative({s_, h_, d_, l_})) mode = Mode::kTranspose;
  }
  if (mode == Mode::kNotTranspose || mode == Mode::kTranspose) shape = {s_, h_, l_};
  if (mode != Mode::kNone && checkExtents(mode) != 0) return -2;
  const int written = writeOutputShape(output_, shape, data_format_);
  if (written != 0) return written;
  if (mode == Mode::kNone) {
    if (type_ != "QK" && type_ != "QKV" && type_ != "NotTranspose" && type_ != "Transpose") return 0;
    NOLK_LOGE("BatchMatMulLLMCPU %s: input shapes of ranks %d and %d do not fit.", type_.c_str(), static_cast<int>(ra),
              static_cast<int>(rb));
    return -2;
  }
  const size_t e = bytesPerElement(data_type_);
  const size_t shd = static_cast<size_t>(s_) * h_ * d_, lhd = static_cast<size_t>(l_) * h_ * d_;
  bool ok = true;
  if (mode == Mode::kQK) ok = allocScratch(&src0_trans_, e, shd) && allocScratch(&src1_trans_, e, lhd);
  if (mode == Mode::kQKV) ok = allocScratch(&src1_trans_, e, lhd) && allocScratch(&dst_trans_, e, shd);
  if (!ok) {
    releaseScratch();
    NOLK_LOGE("BatchMatMulLLMCPU %s: cannot allocate scratch for S %d, H %d, D %d, L %d.", type_.c_str(), s_, h_,
              d_, l_);
    return -2;
  }
  ready_ = mode;
  return 0;
}

int BatchMatMulLLMCPU::checkExtents(Mode mode) {
  const size_t e = bytesPerElement(data_type_);
  // "QK" reads S x H x D queries whatever the first input's batch says; a batch of 0 holds none.
  uint64_t queries = 0;
  if (mode == Mode::kQK && input0_->dims_[0] == 0 && (!extentBytes({s_, h_, d_}, 1, &queries) || queries > 0)) {
    NOLK_LOGE("BatchMatMulLLMCPU %s: the first input [%s] holds fewer than %d x %d x %d values.", type_.c_str(),
              input0_->name_.c_str(), s_, h_, d_);
    return -2;
  }
  const KVCacheRegistry::Buffer* cache = runtime_->kv_caches_.find(input1_, llm_op_index_);
  if (cache == nullptr) {
    NOLK_LOGE("BatchMatMulLLMCPU %s: the second input [%s] is not the output of a cache of this net.", type_.c_str(),
              input1_->name_.c_str());
    return -2;
  }
  // The second matrix: L x H x D cached values of the attention modes, N x K x P of the generic ones.
  const bool attention = mode == Mode::kQK || mode == Mode::kQKV;
  const bool fits =
      attention ? extentBytes({l_, h_, d_}, e, &second_bytes_) : extentBytes({s_, d_, l_}, e, &second_bytes_);
  if (!fits || second_bytes_ > cache->bytes) {
    NOLK_LOGE("BatchMatMulLLMCPU %s: the product reads %d x %d x %d values of the cache behind [%s], which holds %zu "
              "bytes.",
              type_.c_str(), attention ? l_ : s_, attention ? h_ : d_, attention ? d_ : l_, input1_->name_.c_str(),
              cache->bytes);
    return -2;
  }
  return 0;
}

int BatchMatMulLLMCPU::checkReady(const char* file, const char* leaf) const {
  if (ready_ != Mode::kNone) return 0;
  if (type_ != "QK" && type_ != "QKV" && type_ != "NotTranspose" && type_ != "Transpose") return 0;
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s %s: no successful resize before this forward.", file, "forward", leaf,
           type_.c_str());
  return -2;
}

bool BatchMatMulLLMCPU::hasWork() {
  if (ready_ == Mode::kNone) return false;
  if (s_ != 0) return true;
  releaseScratch();
  ready_ = Mode::kNone;
  return false;
}

const void* BatchMatMulLLMCPU::secondMatrix(const char* file, const char* leaf) const {
  const void* matrix = nullptr;
  const MemBlock* block = input1_->memBlock();
  // A block too small for an address cannot have been written by a cache.
  if (block != nullptr && block->data_ != nullptr &&
      static_cast<size_t>(block->size_) * block->elem_size_ >= sizeof(matrix)) {
    std::memcpy(&matrix, block->data_, sizeof(matrix));
  }
  if (matrix == nullptr) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s: the second input holds no matrix address.", file, "forward", leaf);
    return nullptr;
  }
  // Only the buffer a cache registered for this input, as large as resize found it.
  const KVCacheRegistry::Buffer* cache = runtime_->kv_caches_.find(input1_, llm_op_index_);
  if (cache == nullptr || cache->data != matrix || cache->bytes < second_bytes_) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s: the second input holds no address of a cache of this net.", file,
             "forward", leaf);
    return nullptr;
  }
  return matrix;
}

}  // namespace nolkllm
