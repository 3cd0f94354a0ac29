/*
 * Computes 3x3 depthwise planes along the roads the header lists, and sizes their scratch. roadOf
 * picks the road from the pads and extents. depthwise3x3ScratchFloats and depthwise3x3PlanesFp32
 * both call it, so the scratch reserved for a plane matches the road its forward takes. The frame
 * road runs the interior through the plane kernel in place, the top and bottom rows through
 * three-row padded copies, and the left and right columns through edgeColumn. The padded road
 * copies groups of planes into scratch and makes one kernel call per group.
 */
#include "inference/runtime/cpu/arm/fp32/depthwise_3x3_fp32.h"

#include <arm_neon.h>

#include <algorithm>

#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"
#include "inference/runtime/cpu/arm/common/pad_planes.h"

namespace nolkllm {

namespace {

// Below this many output pixels a plane's edges and padded rows cost more than copying it whole.
constexpr int64_t kFramePixels = 64;
// Floats of padded planes copied at once: the blocks of a kernel call.
constexpr int64_t kPaddedGroupFloats = 8192;

enum class Road { kInPlace, kFrame, kPadded };

// The frame: output rows [top, out_h - bottom) and columns [left, out_w - right) read the input in place.
struct Frame {
  int64_t top, bottom, left, right;
};

// These are the input rows the output windows span, pads included. Example: out_h = 10 at stride 2
// gives 9 * 2 + 3 = 21.
int64_t paddedRows(const Depthwise3x3Plane& p) { return (p.out_h - 1) * p.stride + 3; }
int64_t paddedCols(const Depthwise3x3Plane& p) { return (p.out_w - 1) * p.stride + 3; }

// top and left are the pads themselves; bottom or right is 1 when the windows reach past the
// input's last row or column. Example: in_h = 10, out_h = 10, stride 1, pad_top 1: 12 - 1 = 11 >
// 10, so bottom is 1.
Frame frameOf(const Depthwise3x3Plane& p) {
  return {p.pad_top, paddedRows(p) - p.pad_top > p.in_h ? 1 : 0, p.pad_left,
          paddedCols(p) - p.pad_left > p.in_w ? 1 : 0};
}

Road roadOf(const Depthwise3x3Plane& p) {
  const int64_t rows = paddedRows(p), cols = paddedCols(p);
  // With no top or left pad and an input covering every window, input rows or columns beyond the
  // windows are simply not read.
  if (p.pad_top == 0 && p.pad_left == 0 && p.in_h >= rows && p.in_w >= cols) return Road::kInPlace;
  const Frame f = frameOf(p);
  // The frame road allows at most one padded row or column per side. It also needs an input of at
  // least 2 x 2 for the edge loop's two source columns, and a nonempty interior.
  const bool overhang_of_one = p.pad_top <= 1 && p.pad_left <= 1 && rows - p.pad_top <= p.in_h + 1 &&
                               cols - p.pad_left <= p.in_w + 1;
  if (overhang_of_one && p.out_h * p.out_w >= kFramePixels && p.in_h >= 2 && p.in_w >= 2 &&
      p.out_h > f.top + f.bottom && p.out_w > f.left + f.right) {
    return Road::kFrame;
  }
  return Road::kPadded;
}

using PlaneKernel = void (*)(float*, const float*, const float*, const float*, int64_t, int64_t, int64_t, int64_t,
                             int64_t, int64_t, int64_t, int64_t);

PlaneKernel kernelOf(const Depthwise3x3Plane& p) {
  // Any stride other than 2 takes the stride-1 kernel.
  return p.stride == 2 ? depthwise3x3Stride2Fp32ForNC4HW4 : depthwise3x3Fp32ForNC4HW4;
}

int64_t paddedGroup(const Depthwise3x3Plane& p) {
  // This is the number of planes whose padded copies fit in kPaddedGroupFloats, at least 1.
  // Example: a 10 x 10 output at stride 1 pads to 12 x 12, or 576 floats per plane, so 14 planes
  // fit per call.
  return std::max<int64_t>(1, kPaddedGroupFloats / (4 * paddedRows(p) * paddedCols(p)));
}

// Output column `col` of rows [first_row, end_row) of a frame plane: its two source columns from
// `first` on meet tap columns `tap` and tap + 1, the third being padding. Taps row by row, left to
// right, from the bias, as the plane kernel adds them; kClamp 1 and 2 clamp as activations 1 and 2.
template <int kClamp>
void edgeColumn(float* dst, const float* src, const float* weights, const float* bias, const Depthwise3x3Plane& p,
                int64_t first_row, int64_t end_row, int64_t col, int64_t first, int tap) {
  // Taps are stored row-major, 4 floats each, so tap (r, c) starts at 4 * (3r + c). k00..k21 are
  // tap columns `tap` and tap + 1 of rows 0, 1 and 2.
  const float* k = weights + 4 * tap;
  const float32x4_t k00 = vld1q_f32(k), k01 = vld1q_f32(k + 4), k10 = vld1q_f32(k + 12), k11 = vld1q_f32(k + 16),
                    k20 = vld1q_f32(k + 24), k21 = vld1q_f32(k + 28);
  const float32x4_t b = vld1q_f32(bias);
  const int64_t row = 4 * p.in_w, src_step = p.stride * row, dst_step = 4 * p.out_w;
  // The first source row is first_row * stride - pad_top. It is never negative here, because
  // first_row is the frame's top, which equals pad_top.
  const float* s = src + (first_row * p.stride - p.pad_top) * row + 4 * first;
  float* out = dst + 4 * (first_row * p.out_w + col);
  for (int64_t y = first_row; y < end_row; ++y, s += src_step, out += dst_step) {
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
void edgeColumns(float* dst, const float* src, const float* weights, const float* bias, const Depthwise3x3Plane& p,
                 const Frame& f) {
  // Only rows between the top and bottom frame rows are covered; the corner pixels come from the
  // padded top and bottom rows.
  const int64_t first_row = f.top, end_row = p.out_h - f.bottom;
  // Left edge: pad_left is 1, so input columns 0 and 1 meet tap columns 1 and 2, and tap column 0
  // falls on the padding.
  if (f.left != 0) edgeColumn<kClamp>(dst, src, weights, bias, p, first_row, end_row, 0, 0, 1);
  if (f.right != 0) {
    const int64_t col = p.out_w - 1;
    // Right edge: the window starts at col * stride - pad_left and its third tap column lies past
    // the input, so tap columns 0 and 1 are used.
    edgeColumn<kClamp>(dst, src, weights, bias, p, first_row, end_row, col, col * p.stride - p.pad_left, 0);
  }
}

// Floats of one block's three padded source rows of a frame row.
int64_t frameRowFloats(const Depthwise3x3Plane& p) { return 12 * paddedCols(p); }

int64_t frameGroup(const Depthwise3x3Plane& p) {
  return std::max<int64_t>(1, kPaddedGroupFloats / frameRowFloats(p));
}

// Output row `y` of `blocks` frame planes through their three source rows each, copied padded to
// `rows`: one kernel call for the blocks.
void paddedRows(float* dst, const float* src, const float* weights, const float* bias, int64_t blocks,
                const Depthwise3x3Plane& p, int64_t y, int activation, float* rows) {
  // Source rows first..first + 2 are clipped to the input. The copy puts rows [begin, end) at
  // offset begin - first within three rows of width cols, shifted right by pad_left. Example: y =
  // 0, pad_top 1 gives first = -1, begin 0, end 2 and offset 1.
  const int64_t first = y * p.stride - p.pad_top, begin = std::max<int64_t>(first, 0);
  const int64_t end = std::min(first + 3, p.in_h), cols = paddedCols(p), in_plane = 4 * p.in_h * p.in_w;
  const PlanePadding padding{end - begin, p.in_w, 3, cols, begin - first, p.pad_left};
  for (int64_t b = 0; b < blocks; ++b) {
    padPlanes(rows + b * frameRowFloats(p), src + b * in_plane + begin * 4 * p.in_w, 1, 16, padding, 0);
  }
  // One call with an output height of 1 covers all blocks, whose row sets lie frameRowFloats apart
  // in `rows`.
  kernelOf(p)(dst + y * 4 * p.out_w, rows, weights, bias, p.out_w, 1, 4 * cols, 4 * p.out_w, activation, blocks,
              frameRowFloats(p), 4 * p.out_h * p.out_w);
}

// The frame of `blocks` planes: padded top and bottom rows, then the edge columns.
void framePlanes(float* dst, const float* src, const float* weights, const float* bias, int64_t blocks,
                 const Depthwise3x3Plane& p, int activation, float* rows) {
  const Frame f = frameOf(p);
  const int64_t in_plane = 4 * p.in_h * p.in_w, out_plane = 4 * p.out_h * p.out_w, group = frameGroup(p);
  // The top and bottom rows reuse the same scratch one after another, group blocks at a time.
  // Weights advance 36 floats (9 taps of 4) and the bias 4 floats per block.
  for (int64_t b = 0; b < blocks; b += group) {
    const int64_t n = std::min(group, blocks - b);
    float* d = dst + b * out_plane;
    const float* s = src + b * in_plane;
    if (f.top != 0) paddedRows(d, s, weights + 36 * b, bias + 4 * b, n, p, 0, activation, rows);
    if (f.bottom != 0) paddedRows(d, s, weights + 36 * b, bias + 4 * b, n, p, p.out_h - 1, activation, rows);
  }
  for (int64_t b = 0; b < blocks; ++b) {
    float* d = dst + b * out_plane;
    const float* s = src + b * in_plane;
    // The activation code picks the edge loop's compile-time clamp; codes other than 1 and 2 leave
    // the columns unclamped.
    if (activation == 1) {
      edgeColumns<1>(d, s, weights + 36 * b, bias + 4 * b, p, f);
    } else if (activation == 2) {
      edgeColumns<2>(d, s, weights + 36 * b, bias + 4 * b, p, f);
    } else {
      edgeColumns<0>(d, s, weights + 36 * b, bias + 4 * b, p, f);
    }
  }
}

}  // namespace

int64_t depthwise3x3ScratchFloats(const Depthwise3x3Plane& p) {
  // Each road's size matches what depthwise3x3PlanesFp32 uses for the same plane: nothing in
  // place, one group of three padded rows for the frame, one group of padded planes otherwise.
  switch (roadOf(p)) {
    case Road::kInPlace:
      return 0;
    case Road::kFrame:
      return frameGroup(p) * frameRowFloats(p);
    case Road::kPadded:
      break;
  }
  return paddedGroup(p) * 4 * paddedRows(p) * paddedCols(p);
}

void depthwise3x3PlanesFp32(float* dst, const float* src, const float* weights, const float* bias, int64_t blocks,
                            const Depthwise3x3Plane& p, int activation, float* scratch) {
  const int64_t in_plane = 4 * p.in_h * p.in_w, out_plane = 4 * p.out_h * p.out_w;
  const PlaneKernel kernel = kernelOf(p);
  switch (roadOf(p)) {
    case Road::kInPlace:
      kernel(dst, src, weights, bias, p.out_w, p.out_h, 4 * p.in_w, 4 * p.out_w, activation, blocks, in_plane,
             out_plane);
      return;
    case Road::kFrame: {
      const Frame f = frameOf(p);
      // The interior goes first. Its output starts at (top, left) and reads input from (top *
      // stride - pad_top, left * stride - pad_left); the frame pass then writes only pixels
      // outside this rectangle.
      kernel(dst + 4 * (f.top * p.out_w + f.left),
             src + 4 * ((f.top * p.stride - p.pad_top) * p.in_w + f.left * p.stride - p.pad_left), weights, bias,
             p.out_w - f.left - f.right, p.out_h - f.top - f.bottom, 4 * p.in_w, 4 * p.out_w, activation, blocks,
             in_plane, out_plane);
      framePlanes(dst, src, weights, bias, blocks, p, activation, scratch);
      return;
    }
    case Road::kPadded: {
      const int64_t rows = paddedRows(p), cols = paddedCols(p), group = paddedGroup(p);
      for (int64_t b = 0; b < blocks; b += group) {
        const int64_t n = std::min(group, blocks - b);
        // Each group is copied padded into the same scratch and convolved before the next group
        // overwrites it.
        padPlanes(scratch, src + b * in_plane, n, 16, PlanePadding{p.in_h, p.in_w, rows, cols, p.pad_top, p.pad_left},
                  0);
        kernel(dst + b * out_plane, scratch, weights + 36 * b, bias + 4 * b, p.out_w, p.out_h, 4 * cols, 4 * p.out_w,
               activation, n, 4 * rows * cols, out_plane);
      }
      return;
    }
  }
}

}  // namespace nolkllm
