// The Transpose leaves: one template over the element type serves fp32 (NC4HW4), int8 and uint8
// (NC8HW8); values move bit for bit. The blocked input is unpacked into a dense NCHW copy, permuted
// into a second dense tensor and packed into the blocked output; padding lanes of the output keep
// their contents.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/common/blocked_dense.h"
#include "inference/runtime/cpu/op/transpose_cpu.h"

namespace nolkllm {

template <typename T>
int TransposeCPU::transposeDataFormat() {
  const int b = layoutChannelBlock(data_format_);
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::array<int, 4> d = {std::abs(in[0]), in[1], in[2], in[3]};
  const std::array<int, 4> od = {std::abs(out[0]), out[1], out[2], out[3]};
  for (int k = 0; k < 4; ++k) {
    if (od[k] != d[perm_[k]]) {
      NOLK_LOGE_F("transposeDataFormat", "TransposeCPU: output dims do not match the permuted input.");
      return -1;
    }
  }
  const auto* src = static_cast<const T*>(blockData(bottom_, ncxhwxCount(d[0], d[1], d[2], d[3], b), sizeof(T),
                                                    "transposeDataFormat"));
  auto* dst = static_cast<T*>(blockData(top_, ncxhwxCount(od[0], od[1], od[2], od[3], b), sizeof(T),
                                        "transposeDataFormat"));
  if (src == nullptr || dst == nullptr) return -1;
  const size_t count = static_cast<size_t>(d[0]) * d[1] * d[2] * d[3];
  auto bottom_nchw = denseScratch<T>(count);
  if (bottom_nchw == nullptr) {
    NOLK_LOGE_F("transposeDataFormat", "transposeDataFormat: bottom_nchw is nullptr");
    return -2;
  }
  auto tmp_top = denseScratch<T>(count);
  if (tmp_top == nullptr) {
    NOLK_LOGE_F("transposeDataFormat", "transposeDataFormat: tmp_top is nullptr");
    return -2;
  }
  unpackDense(src, bottom_nchw.get(), d, b);
  permuteDense(bottom_nchw.get(), tmp_top.get(), d, perm_);
  packDense(tmp_top.get(), dst, od, b, num_of_threads_);
  return 0;
}

// `kName` is the leaf's debug line.
template <typename T, const char* kName>
class TransposeCPULeaf : public TransposeCPU {
 public:
  using TransposeCPU::TransposeCPU;
  int forward() override {
    NOLK_LOGD("%s", kName);
    return transposeDataFormat<T>();
  }
};

inline constexpr char kTransposeFP32Name[] = "TransposeCPUFP32::forward\n";
inline constexpr char kTransposeINT8Name[] = "TransposeCPU INT8::forward\n";
inline constexpr char kTransposeUINT8Name[] = "TransposeCPU UINT8::forward\n";
using TransposeCPUFP32 = TransposeCPULeaf<float, kTransposeFP32Name>;
using TransposeCPUINT8 = TransposeCPULeaf<int8_t, kTransposeINT8Name>;
using TransposeCPUUINT8 = TransposeCPULeaf<uint8_t, kTransposeUINT8Name>;

}  // namespace nolkllm
