/*
 * Runs max and average pooling over NC4HW4 data with NEON. forward checks the layout, sizes both
 * buffers from whole channel blocks, and runs the chosen pool over every (image, block) plane in
 * parallel. It then applies ReLU when the activation code is 1. Each plane is split into border
 * pixels, whose windows convWindowTapsFp32 clips to the input, and interior pixels, computed
 * straight from windowGeometry with no bounds tests.
 */
#include "inference/runtime/cpu/arm/fp32/pooling_cpu_fp32.h"

#include <arm_neon.h>

#include <cfloat>
#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

namespace {

// Calls pool(dst_block, src_block) for every (image, channel block) pair, spread over the threads.
template <class Pool>
void forEachBlock(int threads, float* dst, const float* src, int64_t images, int64_t blocks, int64_t in_plane,
                  int64_t out_plane, Pool pool) {
  // Planes are consecutive in both buffers, so plane b starts at b * plane * 4 floats in each.
  const int64_t total = images * blocks;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int64_t b = 0; b < total; ++b) pool(dst + b * out_plane * 4, src + b * in_plane * 4);
}

}  // namespace

void PoolingCPUFP32::maxPoolForward(float* dst, const float* src, int64_t images, int64_t blocks) {
  const ConvGeometryFp32 g = windowGeometry();
  const ConvInteriorFp32 interior = convInteriorFp32(g);
  forEachBlock(num_of_threads_, dst, src, images, blocks, g.in_h * g.in_w, g.out_h * g.out_w,
               [&](float* out, const float* in) {
                 forEachBorderPixel(g, interior, [&](int64_t oy, int64_t ox) {
                   const ConvWindowTapsFp32 t = convWindowTapsFp32(g, oy, ox);
                   // A border window with no tap inside the input writes zero rather than
                   // -FLT_MAX.
                   float32x4_t m = vdupq_n_f32(0.0f);
                   if (t.rows > 0 && t.cols > 0) {
                     // The first real tap seeds the maximum, so padding never counts as a value;
                     // the loop reads that tap again, which cannot change a maximum.
                     m = vld1q_f32(in + t.pixel * 4);
                     for (int64_t r = 0; r < t.rows; ++r)
                       for (int64_t c = 0; c < t.cols; ++c) m = vmaxq_f32(m, vld1q_f32(in + (t.pixel + r * g.in_w + c) * 4));
                   }
                   vst1q_f32(out + (oy * g.out_w + ox) * 4, m);
                 });
                 for (int64_t oy = interior.row_begin; oy < interior.row_end; ++oy) {
                   for (int64_t ox = interior.col_begin; ox < interior.col_end; ++ox) {
                     // An interior window lies fully inside the input, so its top-left tap follows
                     // directly from stride and padding, and all kernel_h * kernel_w taps are
                     // read.
                     const float* w = in + ((oy * g.stride_h - g.pad_top) * g.in_w + ox * g.stride_w - g.pad_left) * 4;
                     float32x4_t m = vdupq_n_f32(-FLT_MAX);
                     for (int64_t r = 0; r < g.kernel_h; ++r)
                       for (int64_t c = 0; c < g.kernel_w; ++c) m = vmaxq_f32(m, vld1q_f32(w + (r * g.in_w + c) * 4));
                     vst1q_f32(out + (oy * g.out_w + ox) * 4, m);
                   }
                 }
               });
}

void PoolingCPUFP32::avgPoolForward(float* dst, const float* src, int64_t images, int64_t blocks) {
  const ConvGeometryFp32 g = windowGeometry();
  const ConvInteriorFp32 interior = convInteriorFp32(g);
  // Example: a 3x3 border window clipped to 2x2 taps divides its sum by 4 when inside_taps is set,
  // and by 9 otherwise.
  const bool inside_taps = framework_id_ == 0;
  const float32x4_t window = vdupq_n_f32(static_cast<float>(g.kernel_h * g.kernel_w));
  forEachBlock(num_of_threads_, dst, src, images, blocks, g.in_h * g.in_w, g.out_h * g.out_w,
               [&](float* out, const float* in) {
                 forEachBorderPixel(g, interior, [&](int64_t oy, int64_t ox) {
                   const ConvWindowTapsFp32 t = convWindowTapsFp32(g, oy, ox);
                   float32x4_t sum = vdupq_n_f32(0.0f);
                   for (int64_t r = 0; r < t.rows; ++r)
                     for (int64_t c = 0; c < t.cols; ++c) sum = vaddq_f32(sum, vld1q_f32(in + (t.pixel + r * g.in_w + c) * 4));
                   const int64_t taps = t.rows * t.cols;
                   // An empty window keeps its zero sum rather than dividing by no taps.
                   if (taps > 0) sum = vdivq_f32(sum, inside_taps ? vdupq_n_f32(static_cast<float>(taps)) : window);
                   vst1q_f32(out + (oy * g.out_w + ox) * 4, sum);
                 });
                 for (int64_t oy = interior.row_begin; oy < interior.row_end; ++oy) {
                   for (int64_t ox = interior.col_begin; ox < interior.col_end; ++ox) {
                     const float* w = in + ((oy * g.stride_h - g.pad_top) * g.in_w + ox * g.stride_w - g.pad_left) * 4;
                     float32x4_t sum = vdupq_n_f32(0.0f);
                     for (int64_t r = 0; r < g.kernel_h; ++r)
                       for (int64_t c = 0; c < g.kernel_w; ++c) sum = vaddq_f32(sum, vld1q_f32(w + (r * g.in_w + c) * 4));
                     // An interior window always holds the full kernel, so both rules divide by
                     // the whole window here.
                     vst1q_f32(out + (oy * g.out_w + ox) * 4, vdivq_f32(sum, window));
                   }
                 }
               });
}

int PoolingCPUFP32::forward() {
  NOLK_LOGD("PoolingCPUFP32::forward");
  if (checkNC4HW4("PoolingCPUFP32", data_format_) != 0) return -2;
  // Channels are rounded up to blocks of 4; for example, 6 channels give 2 blocks, or 8 floats per
  // pixel.
  const int64_t images = std::abs(top_->dim(0)), blocks = (top_->dim(1) + 3) / 4;
  const int64_t in_count = images * blocks * 4 * bottom_->dim(2) * bottom_->dim(3);
  const int64_t out_count = images * blocks * 4 * top_->dim(2) * top_->dim(3);
  auto* dst = static_cast<float*>(blockData(top_, out_count, sizeof(float), "forward"));
  const auto* src = static_cast<const float*>(blockData(bottom_, in_count, sizeof(float), "forward"));
  if (dst == nullptr || src == nullptr) return -1;
  // Pooling type 1 is max pooling; every other value takes the average path.
  if (pooling_type_ == 1) {
    maxPoolForward(dst, src, images, blocks);
  } else {
    avgPoolForward(dst, src, images, blocks);
  }
  if (activation_ == 1) {
    const float32x4_t zero = vdupq_n_f32(0.0f);
    // out_count is a whole number of 4-float blocks, so this loop covers every float.
    for (int64_t i = 0; i + 4 <= out_count; i += 4) vst1q_f32(dst + i, vmaxq_f32(vld1q_f32(dst + i), zero));
  }
  return 0;
}

}  // namespace nolkllm
