/*
 * Crops NC4HW4 (or NCHW) images along the width only, keeping the first W2 columns of each row of
 * each channel block.
 */
#include "inference/runtime/cpu/arm/fp32/crop_cpu_fp32.h"

#include <cstring>

#include "inference/runtime/cpu/common/blocked_dense.h"

namespace nolkllm {

int CropCPUFP32::forward() {
  NOLK_LOGD("cropForward Forward !");
  const int b = layoutChannelBlock(data_format_);
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  const int W2 = out[3];
  if (std::abs(out[0]) != N || out[1] != C || out[2] != H || W2 > W || W2 < 0) {
    NOLK_LOGE("crop not implemented with top %dx%dx%d bottom %dx%dx%d", out[1], out[2], W2, C, H, W);
    return -1;
  }
  const auto* src = static_cast<const float*>(blockData(bottom_, ncxhwxCount(N, C, H, W, b), sizeof(float), "forward"));
  auto* dst = static_cast<float*>(blockData(top_, ncxhwxCount(N, C, H, W2, b), sizeof(float), "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  if (W2 == W) {
    // memmove because the output may share the input's memory.
    if (dst != src) std::memmove(dst, src, ncxhwxCount(N, C, H, W, b) * sizeof(float));
    return 0;
  }
  // Each (image, channel block, row) is one run of W2 * b floats in the output and W * b floats in
  // the input.
  const size_t rows = static_cast<size_t>(N) * channelBlocks(C, b) * H;
  const size_t row_bytes = static_cast<size_t>(W2) * b * sizeof(float);
  for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * W2 * b, src + r * W * b, row_bytes);
  return 0;
}

}  // namespace nolkllm
