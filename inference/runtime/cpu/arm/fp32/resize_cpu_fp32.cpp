/*
 * Resizes NC4HW4 images by bilinear or nearest-neighbour sampling. Per-axis tables are built once
 * to map each output row and column to input positions. Every plane of 4 channel lanes is then
 * filled from those tables in parallel. forwardBuffers supplies both shapes and buffers, and a
 * null output buffer returns success with nothing written.
 */
#include "inference/runtime/cpu/arm/fp32/resize_cpu_fp32.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {

constexpr const char* kResizeFp32File = "inference/runtime/cpu/arm/fp32/resize_cpu_fp32";

// Where output index o of an axis samples a bilinear input: the two neighbours and the weight of the
// second.
struct BilinearTap {
  // a and b are input indices, both kept inside the axis; f weights b, and 1 - f weights a.
  int a, b;
  float f;
};

std::vector<BilinearTap> bilinearTaps(int in, int out, bool align_corners, bool half_pixel) {
  // With align_corners and more than one output, the corner samples map onto each other, giving
  // scale = (in - 1) / (out - 1).
  const int l = align_corners && out > 1 && in > 0 ? 1 : 0;
  // Example with in 4 and out 8: scale is 0.5 without alignment and 3 / 7 with it.
  const float scale = static_cast<float>(in - l) / static_cast<float>(out - l);
  std::vector<BilinearTap> taps(static_cast<size_t>(std::max(out, 0)));
  for (int o = 0; o < out; ++o) {
    // Half-pixel centres, e.g. in 4 and out 8: o = 3 gives s = 1.25, so a = 1, b = 2, f = 0.25; o
    // = 0 gives s = -0.25.
    const float s = half_pixel ? (static_cast<float>(o) + 0.5f) * scale - 0.5f : scale * static_cast<float>(o);
    const int s0 = static_cast<int>(std::floor(s));
    // A sample before the start, or whose floor is past the end, gets f = 0 and reads only a; o =
    // 0 above gives a = 0 and f = 0.
    const float f = s0 < in && s >= 0.0f ? s - static_cast<float>(s0) : 0.0f;
    const int a = std::min(std::max(s0, 0), in - 1);
    // At the last input index, b falls back to a itself, so no read goes past the axis.
    taps[o] = {a, a + 1 < in ? a + 1 : std::max(in - 1, 0), f};
  }
  return taps;
}

// The input index each output index of a nearest-neighbour axis copies.
std::vector<int> nearestIndices(int in, int out, float factor) {
  std::vector<int> index(static_cast<size_t>(std::max(out, 0)));
  if (factor > 1.0f) {
    // Upscaling maps output o to floor(o / (out / in)), clamped to in - 1; for example, in 3 and
    // out 6 map o = 0..5 to 0, 0, 1, 1, 2, 2.
    const float ratio = static_cast<float>(static_cast<double>(out) / static_cast<double>(in));
    for (int o = 0; o < out; ++o) {
      index[o] = std::min(static_cast<int>(std::floor(static_cast<float>(o) / ratio)), in - 1);
    }
  } else {
    // Otherwise each output index steps by the integer part of 1 / factor, capped at the int
    // range, and is clamped to in - 1; for example, factor 0.5 gives step 2 and indices 0, 2, 4.
    const int64_t step = static_cast<int64_t>(std::min(1.0 / static_cast<double>(factor), 2147483647.0));
    NOLK_LOGD("rev_scale : %d", static_cast<int>(step));
    for (int o = 0; o < out; ++o) index[o] = static_cast<int>(std::min<int64_t>(o * step, in - 1));
  }
  return index;
}

}  // namespace

int ResizeBilinearCPUFP32::forward() {
  NOLK_LOGD("ResizeBilinearCPUFP32::forward\n");
  if (!blockedLayoutSupported<float>(data_format_, kResizeFp32File, "forward", "ResizeBilinearCPU")) return -1;
  logWrite(kLogDebug, "_Q_NOLK-ResizeBilinearNeon", "nolkllm::NC4HW4 resizeForward");
  std::vector<int> in, out;
  const void* src_bytes = nullptr;
  void* dst_bytes = nullptr;
  if (!forwardBuffers(4, sizeof(float), kResizeFp32File, in, out, src_bytes, dst_bytes)) return -1;
  if (dst_bytes == nullptr) return 0;
  const auto* src = static_cast<const float*>(src_bytes);
  auto* dst = static_cast<float*>(dst_bytes);
  const int N = std::abs(in[0]), H = in[2], W = in[3], Ho = out[2], Wo = out[3];
  const int planes = N * channelBlocks(in[1], 4);
  const std::vector<BilinearTap> rows = bilinearTaps(H, Ho, align_corners, half_pixel_);
  const std::vector<BilinearTap> cols = bilinearTaps(W, Wo, align_corners, half_pixel_);
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  // Threads split the output rows, and each row's vertical taps are shared by every plane.
  for (int oy = 0; oy < Ho; ++oy) {
    const BilinearTap y = rows[oy];
    for (int p = 0; p < planes; ++p) {
      const float* plane = src + static_cast<size_t>(p) * H * W * 4;
      const float* row_a = plane + static_cast<size_t>(y.a) * W * 4;
      const float* row_b = plane + static_cast<size_t>(y.b) * W * 4;
      // Output plane p holds Ho rows of Wo pixels, 4 lanes each.
      float* o = dst + (static_cast<size_t>(p) * Ho + oy) * Wo * 4;
      for (int ox = 0; ox < Wo; ++ox) {
        const BilinearTap x = cols[ox];
        const float w_aa = (1.0f - y.f) * (1.0f - x.f), w_ba = y.f * (1.0f - x.f);
        const float w_ab = (1.0f - y.f) * x.f, w_bb = y.f * x.f;
        const float* aa = row_a + x.a * 4;
        const float* ba = row_b + x.a * 4;
        const float* ab = row_a + x.b * 4;
        const float* bb = row_b + x.b * 4;
        for (int lane = 0; lane < 4; ++lane) {
          // The four weighted corners are added in a fixed order per lane; their weights sum to 1,
          // up to rounding.
          o[ox * 4 + lane] = ((w_aa * aa[lane] + w_ba * ba[lane]) + w_ab * ab[lane]) + w_bb * bb[lane];
        }
      }
    }
  }
  return 0;
}

int ResizeNearestNeighborCPUFP32::forward() {
  NOLK_LOGD("ResizeNearestNeighborCPUFP32::forward\n");
  if (!blockedLayoutSupported<float>(data_format_, kResizeFp32File, "forward", "ResizeNearestNeighborCPU")) return -1;
  std::vector<int> in, out;
  const void* src_bytes = nullptr;
  void* dst_bytes = nullptr;
  if (!forwardBuffers(4, sizeof(float), kResizeFp32File, in, out, src_bytes, dst_bytes)) return -1;
  if (dst_bytes == nullptr) return 0;
  const auto* src = static_cast<const float*>(src_bytes);
  auto* dst = static_cast<float*>(dst_bytes);
  const int N = std::abs(in[0]), H = in[2], W = in[3], Ho = out[2], Wo = out[3];
  const int planes = N * channelBlocks(in[1], 4);
  const std::vector<int> rows = nearestIndices(H, Ho, scale_factor[0]);
  const std::vector<int> cols = nearestIndices(W, Wo, scale_factor[1]);
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  for (int p = 0; p < planes; ++p) {
    const float* plane = src + static_cast<size_t>(p) * H * W * 4;
    float* o = dst + static_cast<size_t>(p) * Ho * Wo * 4;
    for (int oy = 0; oy < Ho; ++oy) {
      const float* row = plane + static_cast<size_t>(rows[oy]) * W * 4;
      // Each output pixel copies 16 bytes, all four lanes of its block, from the mapped input
      // pixel.
      for (int ox = 0; ox < Wo; ++ox) std::memcpy(o + (static_cast<size_t>(oy) * Wo + ox) * 4, row + cols[ox] * 4, 16);
    }
  }
  return 0;
}

}  // namespace nolkllm
