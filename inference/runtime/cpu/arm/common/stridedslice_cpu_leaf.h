// The StridedSlice leaves: one template over the element type serves fp32 (NC4HW4), int8 and uint8
// (NC8HW8). Each output element is gathered straight from its blocked input position; padding lanes of
// the output keep their contents and values move bit for bit.
#pragma once

#include <algorithm>
#include <cstdint>

#include "inference/runtime/cpu/common/blocked_dense.h"
#include "inference/runtime/cpu/op/stridedslice_cpu.h"

namespace nolkllm {

template <typename T>
int StridedSliceCPU::stridedsliceDataFormat() {
  const int b = layoutChannelBlock(data_format_);
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  const int N2 = count_[0], C2 = count_[1], H2 = count_[2], W2 = count_[3];
  if (std::abs(out[0]) != N2 || out[1] != C2 || out[2] != H2 || out[3] != W2) {
    NOLK_LOGE_F("stridedsliceDataFormat", "StridedSliceCPU: output dims do not match the planned slice.");
    return -1;
  }
  // The last index read on each axis must lie inside it (resize checked this for the planning shape).
  const int extent[4] = {N, C, H, W};
  for (int a = 0; a < 4; ++a) {
    if (first_[a] + static_cast<int64_t>(count_[a] - 1) * step_[a] >= extent[a]) {
      NOLK_LOGE_F("stridedsliceDataFormat", "StridedSliceCPU: the slice does not fit the input.");
      return -1;
    }
  }
  const auto* src = static_cast<const T*>(blockData(bottom_, ncxhwxCount(N, C, H, W, b), sizeof(T),
                                                    "stridedsliceDataFormat"));
  auto* dst = static_cast<T*>(blockData(top_, ncxhwxCount(N2, C2, H2, W2, b), sizeof(T), "stridedsliceDataFormat"));
  if (src == nullptr || dst == nullptr) return -1;
  for (int j = 0; j < N2; ++j) {
    const int n = first_[0] + j * step_[0];
#pragma omp parallel for num_threads(std::max(1, num_of_threads_)) schedule(static)
    for (int c2 = 0; c2 < C2; ++c2) {
      const int c = first_[1] + c2 * step_[1];
      for (int h2 = 0; h2 < H2; ++h2) {
        const int h = first_[2] + h2 * step_[2];
        for (int w2 = 0; w2 < W2; ++w2) {
          dst[ncxhwxOffset(j, c2, h2, w2, C2, H2, W2, b)] =
              src[ncxhwxOffset(n, c, h, first_[3] + w2 * step_[3], C, H, W, b)];
        }
      }
    }
  }
  return 0;
}

template <typename T, const char* kName>
class StridedSliceCPULeaf : public StridedSliceCPU {
 public:
  using StridedSliceCPU::StridedSliceCPU;
  int forward() override {
    NOLK_LOGD("%s", kName);
    return stridedsliceDataFormat<T>();
  }
};

inline constexpr char kStridedSliceFP32Name[] = "StridedSliceCPUFP32::forward\n";
inline constexpr char kStridedSliceINT8Name[] = "StridedSliceCPU INT8::forward\n";
inline constexpr char kStridedSliceUINT8Name[] = "StridedSliceCPU UINT8::forward\n";
using StridedSliceCPUFP32 = StridedSliceCPULeaf<float, kStridedSliceFP32Name>;
using StridedSliceCPUINT8 = StridedSliceCPULeaf<int8_t, kStridedSliceINT8Name>;
using StridedSliceCPUUINT8 = StridedSliceCPULeaf<uint8_t, kStridedSliceUINT8Name>;

}  // namespace nolkllm
