/*
 * Pads the height and width of an NCHW or blocked input into a larger output. The output is
 * cleared first. Each axis then gets a table that maps every output position to an input position
 * or to padding. Finally, every plane of channel blocks copies its mapped pixels, all block lanes
 * together, in parallel.
 */
#include "inference/runtime/cpu/arm/fp32/pad_cpu_fp32.h"

#include <algorithm>
#include <cstring>

#include "inference/runtime/cpu/common/blocked_dense.h"

namespace nolkllm {

namespace {

// Source index of each output position along one axis, -1 where the output is zero padding.
std::vector<int> sourceIndex(int out_extent, int in_extent, int before, bool reflect) {
  // Example without reflection, with in_extent 3, before 1 and out 5: o = 0..4 gives -1, 0, 1, 2,
  // -1.
  std::vector<int> src(out_extent);
  for (int o = 0; o < out_extent; ++o) {
    int i = o - before;
    // With reflection, in_extent 3 and before 2, o = 0 gives i = -2 -> 2 and o = 6 gives i = 4 ->
    // 0; the mirror turns about the edge pixels without repeating them.
    if (reflect) i = i < 0 ? -i : i >= in_extent ? 2 * in_extent - 2 - i : i;
    src[o] = i >= 0 && i < in_extent ? i : -1;
  }
  return src;
}

}  // namespace

int PadCPUFP32::forward() {
  NOLK_LOGD("PadCPUFP32::forward");
  const int b = layoutChannelBlock(data_format_);
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  const int H2 = out[2], W2 = out[3];
  // The output must keep N and C and grow H and W by exactly the padding; any mismatch is logged
  // and fails with -1.
  if (std::abs(out[0]) != N || out[1] != C || H2 != H + paddings[2] + paddings[4] ||
      W2 != W + paddings[3] + paddings[5]) {
    NOLK_LOGE("PadCPU: output dims do not match the padded input.");
    return -1;
  }
  const auto* src = static_cast<const float*>(blockData(bottom_, ncxhwxCount(N, C, H, W, b), sizeof(float), "forward"));
  auto* dst = static_cast<float*>(blockData(top_, ncxhwxCount(N, C, H2, W2, b), sizeof(float), "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  // Clearing first means the copy below writes only mapped pixels, so every padding position stays
  // zero.
  std::memset(dst, 0, ncxhwxCount(N, C, H2, W2, b) * sizeof(float));
  // The all-zero mode is a blocked-layout rule: NCHW data keeps its input with zero padding.
  if (pad_mode_ == 1 && mirror_mode_ != 1 && b != 1) return 0;
  const std::vector<int> rows = sourceIndex(H2, H, paddings[2], reflects());
  const std::vector<int> cols = sourceIndex(W2, W, paddings[5], reflects());
  const int planes = N * channelBlocks(C, b);
#pragma omp parallel for num_threads(std::max(1, num_of_threads_)) schedule(static)
  // Each plane is one channel block of one image (b channels interleaved), so planes are
  // independent and can be split across threads.
  for (int p = 0; p < planes; ++p) {
    const float* plane = src + static_cast<size_t>(p) * H * W * b;
    float* out_plane = dst + static_cast<size_t>(p) * H2 * W2 * b;
    for (int oh = 0; oh < H2; ++oh) {
      if (rows[oh] < 0) continue;
      const float* row = plane + static_cast<size_t>(rows[oh]) * W * b;
      float* out_row = out_plane + static_cast<size_t>(oh) * W2 * b;
      for (int ow = 0; ow < W2; ++ow) {
        // Copies b floats per pixel: one in NCHW, a whole block of lanes otherwise.
        if (cols[ow] >= 0) std::memcpy(out_row + ow * b, row + cols[ow] * b, b * sizeof(float));
      }
    }
  }
  return 0;
}

}  // namespace nolkllm
