// The Reshape leaves: one template over the element type serves fp32 (NC4HW4), int8 and uint8
// (NC8HW8). The blocked input is unpacked into a dense copy in the order the op names, which is then
// read back with the output dims into the blocked output; padding lanes of the output keep their
// contents and values move bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "inference/runtime/cpu/common/blocked_dense.h"
#include "inference/runtime/cpu/op/reshape_cpu.h"

namespace nolkllm {

template <typename T>
int ReshapeCPU::reshapeDataFormat() {
  const int b = layoutChannelBlock(data_format_);
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::array<int, 4> d = {std::abs(in[0]), in[1], in[2], in[3]};
  const std::array<int, 4> od = {std::abs(out[0]), out[1], out[2], out[3]};
  const size_t count = static_cast<size_t>(d[0]) * d[1] * d[2] * d[3];
  const auto* src = static_cast<const T*>(blockData(bottom_, ncxhwxCount(d[0], d[1], d[2], d[3], b), sizeof(T),
                                                    "forward"));
  auto* dst = static_cast<T*>(blockData(top_, ncxhwxCount(od[0], od[1], od[2], od[3], b), sizeof(T), "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const bool nchw_order = format_ == "NCHW";
  if (!nchw_order && format_ != "NHWC") {
    NOLK_LOGE_F("forward", "received unsupported format in op Reshape");
    // The fp32 leaf keeps the memory copy models were built against; the 8-bit leaves write nothing.
    if (!std::is_same<T, float>::value) return -1;
    const size_t copy = std::min(count, static_cast<size_t>(od[0]) * od[1] * od[2] * od[3]);
    if (dst != src) std::memmove(dst, src, copy * sizeof(T));
    return 0;
  }
  if (static_cast<size_t>(od[0]) * od[1] * od[2] * od[3] != count) {
    NOLK_LOGE_F("forward", "ReshapeCPU resize shape do not match.");
    return -1;
  }
  const char* func = nchw_order ? "_reshapeDataFormatToNCHW" : "_reshapeDataFormatToNHWC";
  auto dense = denseScratch<T>(count);
  auto other = denseScratch<T>(nchw_order ? 0 : count);
  if (dense == nullptr || other == nullptr) {
    NOLK_LOGE_F(func, "%s", nchw_order ? "reshapeNC4HW4ToNCHW memnalign error" : "reshapeNC4HW4ToNHWC memnalign error");
    return -2;
  }
  unpackDense(src, dense.get(), d, b);
  if (!nchw_order) {
    // The element sequence in NHWC order, read back as an [N', H', W', C'] tensor into NCHW order.
    permuteDense(dense.get(), other.get(), d, {0, 2, 3, 1});
    permuteDense(other.get(), dense.get(), {od[0], od[2], od[3], od[1]}, {0, 3, 1, 2});
  }
  packDense(dense.get(), dst, od, b, num_of_threads_);
  return 0;
}

template <typename T, const char* kName>
class ReshapeCPULeaf : public ReshapeCPU {
 public:
  using ReshapeCPU::ReshapeCPU;
  int forward() override {
    NOLK_LOGD("%s", kName);
    return reshapeDataFormat<T>();
  }
};

inline constexpr char kReshapeFP32Name[] = "ReshapeCPUFP32::forward\n";
inline constexpr char kReshapeINT8Name[] = "ReshapeCPU INT8 NC8HW8 forward";
inline constexpr char kReshapeUINT8Name[] = "ReshapeCPU UINT8 NC8HW8 forward";
using ReshapeCPUFP32 = ReshapeCPULeaf<float, kReshapeFP32Name>;
using ReshapeCPUINT8 = ReshapeCPULeaf<int8_t, kReshapeINT8Name>;
using ReshapeCPUUINT8 = ReshapeCPULeaf<uint8_t, kReshapeUINT8Name>;

}  // namespace nolkllm
