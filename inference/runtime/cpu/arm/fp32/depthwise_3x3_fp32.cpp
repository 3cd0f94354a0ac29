#include "inference/runtime/cpu/arm/fp32/depthwise_3x3_fp32.h"

#include <arm_neon.h>

#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"
#include "inference/runtime/cpu/arm/pad_planes.h"

namespace nolkllm {

namespace {

enum class Road { kInPlace, kFrame, kPadded };

Road roadOf(const Depthwise3x3Plane& p) {
  if (p.pad_top == 0 && p.pad_left == 0 && p.in_h >= p.out_h + 2 && p.in_w >= p.out_w + 2) return Road::kInPlace;
  if (p.pad_top == 1 && p.pad_left == 1 && p.out_h == p.in_h && p.out_w == p.in_w && p.in_h >= 3 && p.in_w >= 3) {
    return Road::kFrame;
  }
  return Road::kPadded;
}

// Output column `col` (0 or W - 1) of rows 1 to H - 2 of a frame plane: its two source columns from
// `first` on meet tap columns `tap` and tap + 1, the missing one being padding. Taps row by row, left to
// right, from the bias, as the plane kernel adds them; kClamp 1 and 2 clamp as activations 1 and 2.
template <int kClamp>
void edgeColumn(float* dst, const float* src, const float* weights, const float* bias, int64_t h, int64_t w,
                int64_t col, int64_t first, int tap) {
  const float* k = weights + 4 * tap;
  const float32x4_t k00 = vld1q_f32(k), k01 = vld1q_f32(k + 4), k10 = vld1q_f32(k + 12), k11 = vld1q_f32(k + 16),
                    k20 = vld1q_f32(k + 24), k21 = vld1q_f32(k + 28);
  const float32x4_t b = vld1q_f32(bias);
  const int64_t row = 4 * w;
  const float* s = src + 4 * first;
  float* out = dst + row + 4 * col;
  for (int64_t y = 1; y + 1 < h; ++y, s += row, out += row) {
    float32x4_t acc = vfmaq_f32(b, vld1q_f32(s), k00);
    acc = vfmaq_f32(acc, vld1q_f32(s + 4), k01);
    acc = vfmaq_f32(acc, vld1q_f32(s + row), k10);
    acc = vfmaq_f32(acc, vld1q_f32(s + row + 4), k11);
    acc = vfmaq_f32(acc, vld1q_f32(s + 2 * row), k20);
    acc = vfmaq_f32(acc, vld1q_f32(s + 2 * row + 4), k21);
    if (kClamp >= 1) acc = vmaxq_f32(acc, vdupq_n_f32(0.0f));
    if (kClamp == 2) acc = vminq_f32(acc, vdupq_n_f32(6.0f));
    vst1q_f32(out, acc);
  }
}

template <int kClamp>
void edgeColumns(float* dst, const float* src, const float* weights, const float* bias, int64_t h, int64_t w) {
  edgeColumn<kClamp>(dst, src, weights, bias, h, w, 0, 0, 1);
  edgeColumn<kClamp>(dst, src, weights, bias, h, w, w - 1, w - 2, 0);
}

void framePlane(float* dst, const float* src, const float* weights, const float* bias, int64_t h, int64_t w,
                int activation, float* rows) {
  const int64_t row = 4 * w, padded_row = 4 * (w + 2);
  depthwise3x3Fp32ForNC4HW4(dst + row + 4, src, weights, bias, w - 2, h - 2, row, row, activation);
  padPlanes(rows, src, 1, 16, PlanePadding{2, w, 3, w + 2, 1, 1}, 0);
  depthwise3x3Fp32ForNC4HW4(dst, rows, weights, bias, w, 1, padded_row, row, activation);
  padPlanes(rows, src + (h - 2) * row, 1, 16, PlanePadding{2, w, 3, w + 2, 0, 1}, 0);
  depthwise3x3Fp32ForNC4HW4(dst + (h - 1) * row, rows, weights, bias, w, 1, padded_row, row, activation);
  if (activation == 1) {
    edgeColumns<1>(dst, src, weights, bias, h, w);
  } else if (activation == 2) {
    edgeColumns<2>(dst, src, weights, bias, h, w);
  } else {
    edgeColumns<0>(dst, src, weights, bias, h, w);
  }
}

}  // namespace

int64_t depthwise3x3ScratchFloats(const Depthwise3x3Plane& p) {
  switch (roadOf(p)) {
    case Road::kInPlace:
      return 0;
    case Road::kFrame:
      return 12 * (p.out_w + 2);
    case Road::kPadded:
      break;
  }
  return 4 * (p.out_h + 2) * (p.out_w + 2);
}

void depthwise3x3PlaneFp32(float* dst, const float* src, const float* weights, const float* bias,
                           const Depthwise3x3Plane& p, int activation, float* scratch) {
  switch (roadOf(p)) {
    case Road::kInPlace:
      depthwise3x3Fp32ForNC4HW4(dst, src, weights, bias, p.out_w, p.out_h, 4 * p.in_w, 4 * p.out_w, activation);
      return;
    case Road::kFrame:
      framePlane(dst, src, weights, bias, p.in_h, p.in_w, activation, scratch);
      return;
    case Road::kPadded:
      padPlanes(scratch, src, 1, 16, PlanePadding{p.in_h, p.in_w, p.out_h + 2, p.out_w + 2, p.pad_top, p.pad_left}, 0);
      depthwise3x3Fp32ForNC4HW4(dst, scratch, weights, bias, p.out_w, p.out_h, 4 * (p.out_w + 2), 4 * p.out_w,
                                activation);
      return;
  }
}

}  // namespace nolkllm
