/*
 * Builds a net that runs on the Hexagon DSP from a build record: it binds the stub library, brings
 * up the process-wide DSP environment, gives the stub engine its parameter and binary blobs, then
 * parses the description text at the end of the model into one owned 8-bit feature map per input
 * and output. setInput copies or quantises host data into the input block, forward hands both
 * blocks to the stub, and getOutput dequantises a slice of the output block into floats. The
 * environment is counted through g_env_up and g_env_users: create adds a user and the destructor
 * removes it. Every copy to or from a block passes blockHoldsTensor first.
 */
#include "inference/core/dsp_net.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/shared_library/hexagon_stub_lib.h"
#include "inference/core/container.h"
#include "inference/core/dsp_net_description.h"
#include "inference/core/mem_block.h"

namespace nolkllm {

namespace {

// Function name reported by the logs of create and addTensor.
const char kCreate[] = "DspNet";
// Appended directly to the record's directory, so it carries its own leading slash.
const char kStubName[] = "/libnolk_hexagon_stub.so";
// The two little-endian int32 lengths, param_len and bin_len, that start the model bytes.
constexpr int kHeaderBytes = 8;

// The DSP environment is shared by every DSP net of the process: it goes up with the first net and is
// released when the last net using it is destroyed.
bool g_env_up = false;
int g_env_users = 0;

// Little-endian assembly: bytes 0x10 0x00 0x00 0x00 give 16. A top byte of 0x80 or more gives a
// negative value, which create refuses.
int32_t readInt32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Logs under the caller's name and tells an empty table apart from a missing name; returns null in
// both cases.
FeatureMap* findIn(const std::map<std::string, FeatureMap*>& table, const char* name, bool input,
                   const char* func) {
  if (table.empty()) {
    if (input) {
      NOLK_LOGE_F(func, "Input feature size = 0.");
    } else {
      NOLK_LOGE_F(func, "output feature size = 0.");
    }
    return nullptr;
  }
  auto it = table.find(name);
  if (it == table.end()) {
    if (input) {
      NOLK_LOGE_F(func, "Cannot found input tensor:%s in graph", name);
    } else {
      NOLK_LOGE_F(func, "Cannot found output tensor:%s in graph", name);
    }
    return nullptr;
  }
  return it->second;
}

int elementCountOf(const FeatureMap& fm) {
  return static_cast<int>(elementCount({fm.dim(0), fm.dim(1), fm.dim(2), fm.dim(3)}));
}

// Whether the feature map's block really holds the bytes of its tensor: the guard of every copy between
// the host or the stub and a DSP block, whatever state led there.
bool blockHoldsTensor(const FeatureMap& fm, const char* func) {
  const MemBlock* block = fm.memBlock();
  const int64_t held = static_cast<int64_t>(block->held_bytes_);
  // forward hands count_ bytes to the stub, while setInput and getOutput use the element count, so
  // the block must hold the larger of the two. Example: shape 1x3x4x4 gives 48 elements; with
  // count_ 48 a 48-byte block passes and a 40-byte block is refused.
  const int64_t needed = std::max<int64_t>(elementCountOf(fm), fm.count_);
  // A negative element count, as after a conversion to int that wrapped, is refused whatever the
  // block holds.
  if (elementCountOf(fm) >= 0 && needed <= held) return true;
  NOLK_LOGE_F(func, "dsp tensor [%s] needs %lld bytes, its memory block holds %lld.", fm.name_.c_str(),
              static_cast<long long>(needed), static_cast<long long>(held));
  return false;
}

// The DSP road's rounding: the quotient in single precision, halves away from zero, then the zero point;
// NaN gives the zero point.
void quantizeInput(const float* src, uint8_t* dst, int count, float scale, int zero_point) {
  // At most 4 threads and at least 1, so a count of 0 still gives a valid num_threads clause.
  const int threads = std::max(1, std::min(count, 4));
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < count; ++i) {
    // Example: 1.5 with scale 1 rounds to 2, and zero point 128 gives 130; -300 clamps to 0 and
    // +inf clamps to 255.
    float q = std::roundf(src[i] / scale);
    if (std::isnan(q)) q = 0.0f;
    q += static_cast<float>(zero_point);
    dst[i] = static_cast<uint8_t>(std::min(std::max(q, 0.0f), 255.0f));
  }
}

void dequantizeOutput(const uint8_t* src, float* dst, int count, float scale, int zero_point) {
#pragma omp parallel for num_threads(4) schedule(static)
  // Example: byte 130 with zero point 128 and scale 0.5 gives 1.0.
  for (int i = 0; i < count; ++i) dst[i] = scale * static_cast<float>(static_cast<int>(src[i]) - zero_point);
}

void releaseTable(std::map<std::string, FeatureMap*>& table) {
  for (auto& entry : table) {
    MemBlock* block = entry.second->memBlock();
    // The data came from allocateMemory's memalign, so it is released with free. The block is
    // fetched before its feature map is deleted.
    if (block != nullptr) std::free(block->data_);
    delete block;
    delete entry.second;
  }
  table.clear();
}

}  // namespace

bool dspEnvironmentUp() { return g_env_up; }
int dspEnvironmentUsers() { return g_env_users; }

// A failed create leaves part of its state set; the destructor releases whatever create got as far
// as.
DspNet::DspNet(const BuildRecord& record) { ready_ = create(record); }

bool DspNet::create(const BuildRecord& record) {
  const char* dir = record.runtime_config.dsp_lib_path;
  if (dir == nullptr) {
    NOLK_LOGE_F(kCreate, "do not libnolk_hexagon_base library path!");
    return false;
  }
  const std::string path = std::string(dir) + kStubName;
  NOLK_LOGD("dsp lib path:%s", path.c_str());
  if (!loadHexagonStubLib(path)) {
    NOLK_LOGE_F(kCreate, "failed to load libnolk_hexagon_base.so.");
    return false;
  }
  // Set as soon as the stub is bound, so the destructor releases the engine even when a later step
  // fails.
  valid_ = true;

  engine_ = dspCreateEngine();
  // Only the first net initialises the environment; the others share it.
  if (!g_env_up) {
    const int ret = dspEnvInit(7, 1000, 1);
    if (ret != 0) {
      NOLK_LOGD("nolk_hexagon_env_init fail , return: %d", ret);
      return false;
    }
    g_env_up = true;
  }
  // The net counts as a user only once the environment is up, so a failed initialisation adds no
  // user.
  holds_env_ = true;
  ++g_env_users;
  dspConfig(engine_, 1, 1000, 1, 0);

  const auto* bytes = static_cast<const uint8_t*>(record.model);
  const int64_t size = record.model_size;
  // Without a full header both lengths become -1, which fails the check below.
  const int32_t param_len = size >= kHeaderBytes ? readInt32(bytes) : -1;
  const int32_t bin_len = size >= kHeaderBytes ? readInt32(bytes + 4) : -1;
  // The sum is taken in 64 bits, so two large lengths cannot wrap. At least one byte of
  // description text must follow the blobs. Example: size 100, param_len 40, bin_len 50 gives 98 <
  // 100, so text_len is 2.
  if (param_len < 0 || bin_len < 0 || size <= int64_t{kHeaderBytes} + param_len + bin_len) {
    NOLK_LOGE_F(kCreate, "dsp net buffer check fail! param len=%d, bin len=%d, mirnlite_buffer_len=%d", param_len,
                bin_len, record.model_size);
    return false;
  }
  const uint8_t* param = bytes + kHeaderBytes;
  const uint8_t* bin = param + param_len;
  // The stub gets copies of its own; they go as soon as it has initialised.
  const int ret = dspInit(engine_, std::vector<uint8_t>(param, bin).data(), param_len,
                          std::vector<uint8_t>(bin, bin + bin_len).data(), bin_len);
  if (ret != 0) {
    NOLK_LOGE_F(kCreate, "nolk_dsp_net_init fail! ret=%d", ret);
    return false;
  }

  const size_t text_len = static_cast<size_t>(size - kHeaderBytes - param_len - bin_len);
  DspNetDescription description;
  if (!parseDspNetDescription(std::string(reinterpret_cast<const char*>(bin + bin_len), text_len), description)) {
    return false;
  }
  // The input takes block index 0; each output takes its position in the description.
  if (!addTensor(true, 0, description.input)) return false;
  for (size_t i = 0; i < description.outputs.size(); ++i) {
    if (!addTensor(false, static_cast<int>(i), description.outputs[i])) return false;
  }
  return true;
}

bool DspNet::addTensor(bool input, int index, const DspTensorDescription& d) {
  // Memory is allocated before the duplicate check and freed again when the name is already taken.
  void* data = allocateMemory(d.count);
  if (data == nullptr) {
    if (input) {
      NOLK_LOGE_F(kCreate, "dsp input output tensor alloc memory [%d] failed.", index + 1);
    } else {
      NOLK_LOGE_F(kCreate, "dsp output tensor alloc memory [%d] failed.", index + 1);
    }
    return false;
  }
  auto& table = input ? input_features_ : output_features_;
  if (table.count(d.name) != 0) {
    // The first tensor of a name keeps it.
    std::free(data);
    return true;
  }
  auto* block = new CPUMemBlock(index);
  // One byte per element, matching the uint8 data that the quantise and dequantise steps use.
  block->size_ = d.count;
  block->elem_size_ = 1;
  block->bind(data, static_cast<size_t>(d.count));
  auto* fm = new FeatureMap(FeatureMap::FeatureInfo{d.name, d.id, d.shape, 0}, 4);
  fm->scale_ = d.scale;
  fm->zero_point_ = d.zero_point;
  fm->setMemBlock(block);
  table.emplace(d.name, fm);
  return true;
}

DspNet::~DspNet() {
  // Only an engine the stub created is handed back to it.
  if (valid_ && hexagonStubLib().create_engine != nullptr) {
    const int ret = dspRelease(engine_);
    if (ret != 0) NOLK_LOGE("DSP release fail!%d", ret);
  }
  // The last user releases the environment. If the release fails, g_env_up stays true, so the next
  // net skips initialisation and reuses it.
  if (holds_env_ && --g_env_users == 0 && g_env_up) {
    const int ret = dspEnvRelease();
    if (ret == 0) {
      g_env_up = false;
    } else {
      NOLK_LOGD("nolk_hexagon_env_release fail , return: %d", ret);
    }
  }
  // The tables are released after the engine, which uses their blocks.
  releaseTable(input_features_);
  releaseTable(output_features_);
}

int DspNet::setInput(const char* name, const void* data, int n, int c, int h, int w, int data_size) {
  FeatureMap* fm = findIn(input_features_, name, true, __func__);
  if (fm == nullptr) return -9;
  const int given[4] = {n, c, h, w};
  for (int i = 0; i < 4; ++i) {
    if (given[i] != fm->dim(i)) {
      NOLK_LOGE("input shape is not equal with net input tensor, check shape:%d, %d", given[i], fm->dim(i));
    }
  }
  MemBlock* block = fm->memBlock();
  if (block == nullptr) {
    NOLK_LOGE("dsp input mem block is null");
    return -9;
  }
  if (!blockHoldsTensor(*fm, __func__)) return -4;
  const int count = elementCountOf(*fm);
  auto* dst = static_cast<uint8_t*>(block->data_);
  // The size is checked as bytes first, then as floats, with 4 * count taken in 64 bits. Example
  // with 48 elements: 48 copies, 192 quantises, and any other size returns 100.
  if (data_size == count) {
    NOLK_LOGD("uint8 model with uint8 input data, do not need quantize");
    std::memcpy(dst, data, static_cast<size_t>(count));
    return 0;
  }
  if (static_cast<int64_t>(data_size) == 4 * static_cast<int64_t>(count)) {
    NOLK_LOGD("uint8 model with float input data, need quantize");
    quantizeInput(static_cast<const float*>(data), dst, count, fm->scale_, fm->zero_point_);
    return 0;
  }
  // Neither bytes nor floats of the net's input: nothing can be copied.
  NOLK_LOGE("input data size %d is invalid for %d elements.", data_size, count);
  return 100;
}

int DspNet::getOutput(const char* name, void* out, int offset, int length) {
  FeatureMap* fm = findIn(output_features_, name, false, __func__);
  if (fm == nullptr) return -9;
  MemBlock* block = fm->memBlock();
  if (block == nullptr) return -9;
  if (!blockHoldsTensor(*fm, __func__)) return -4;
  const int64_t count = elementCountOf(*fm);
  // A negative result means the slice is refused. Because each element is one byte, the element
  // offset is also the byte offset into the block, while out receives n floats.
  const int64_t n = sliceCount(count, offset, length, fm->name_, __FILE__, __func__);
  if (n < 0) return -4;
  dequantizeOutput(static_cast<const uint8_t*>(block->data_) + offset, static_cast<float*>(out),
                   static_cast<int>(n), fm->scale_, fm->zero_point_);
  return 0;
}

FeatureMap* DspNet::getInputTensor(const char* name) { return findIn(input_features_, name, true, __func__); }

FeatureMap* DspNet::getOutputTensor(const char* name) { return findIn(output_features_, name, false, __func__); }

int DspNet::forward() {
  if (input_features_.size() != 1 || output_features_.size() != 1) {
    // The stub's multi-output call cannot be driven from the description.
    NOLK_LOGE("only single input single output dsp model can forward, inputs=%d, outputs=%d",
              static_cast<int>(input_features_.size()), static_cast<int>(output_features_.size()));
    return -9;
  }
  NOLK_LOGD("single input single output dsp model to forward");
  const FeatureMap* in = input_features_.begin()->second;
  const FeatureMap* out = output_features_.begin()->second;
  if (in->memBlock() == nullptr || out->memBlock() == nullptr) {
    NOLK_LOGE("input mem_block or output mem_block is null when hta forward");
    return -9;
  }
  // The stub reads and writes as many bytes as the counts it is given.
  if (!blockHoldsTensor(*in, __func__) || !blockHoldsTensor(*out, __func__)) return -9;
  // The stub is given count_ as each tensor's size, which blockHoldsTensor has just checked
  // against both blocks.
  const int ret = dspForwardSingleInSingleOut(engine_, in->memBlock()->data_, in->id_, in->count_,
                                              out->memBlock()->data_, out->id_, out->count_);
  if (ret != 0) {
    NOLK_LOGE("nolk_dsp_net_forward fail! ret=%d", ret);
    return -9;
  }
  return 0;
}

DspNet* createDspNet(const BuildRecord& record) {
  // new (std::nothrow) gives null instead of throwing. A net that is not ready is deleted, and its
  // destructor releases whatever create had set up.
  auto* net = new (std::nothrow) DspNet(record);
  if (net == nullptr) NOLK_REFUSED_LINE(__func__, "out of memory");
  if (net != nullptr && !net->ready()) {
    delete net;
    return nullptr;
  }
  return net;
}

}  // namespace nolkllm
