/*
 * Direct fp32 convolution of one NC4HW4 output block. convInteriorFp32 splits the output into
 * border pixels and an interior whose windows stay inside the input. convOutputBlockFp32 sends
 * each border pixel through windowPixel, which clips the window with convWindowTapsFp32, and sends
 * each interior row through one row-kernel call. convPaddedFp32 rewrites a padded geometry as an
 * unpadded one over a zero-framed plane, where every output is interior.
 */
#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"

#include <algorithm>

#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"

namespace nolkllm {

namespace {

// Output positions on one side whose windows may reach into the pad: pad 3 and stride 2 give 3 / 2
// + 3 % 2 = 2, and no pad gives 0.
int64_t borderDepth(int64_t pad, int64_t stride) { return pad > 0 ? pad / stride + pad % stride : 0; }

// The interior of one axis: [begin, end) of outputs whose taps lie in [0, in).
void interiorAxis(int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t dilation, int64_t pad_before,
                  int64_t pad_after, bool padded, int64_t& begin, int64_t& end) {
  begin = padded ? borderDepth(pad_before, stride) : 0;
  end = padded ? out - borderDepth(pad_after, stride) : out;
  const int64_t last_fit = in - ((kernel - 1) * dilation + 1) + pad_before;  // last output * stride that fits
  // A kernel extent wider than the input plus the leading pad (last_fit < 0) leaves no interior;
  // otherwise the last output whose last tap fits caps end. Example: in 5, kernel 3, stride 1,
  // pads 1 give begin 1, end 4, and last_fit 3 keeps end at 4.
  end = last_fit < 0 ? begin : std::min(end, last_fit / stride + 1);
  begin = std::min(begin, out);
  end = std::max(std::min(end, out), begin);
}

// First and end tap of a window starting at input position `start` on an axis of `in` positions.
void tapRange(int64_t start, int64_t in, int64_t kernel, int64_t dilation, int64_t& first, int64_t& end) {
  // Taps k with start + k * dilation in [0, in): first rounds -start / dilation up and end rounds
  // (in - start) / dilation up. Start -1, kernel 3, dilation 1, in 5 gives taps [1, 3); start 3
  // gives [0, 2).
  first = std::max<int64_t>(0, (dilation - 1 - start) / dilation);
  end = std::min(kernel, (in + dilation - 1 - start) / dilation);
  if (end < first) end = first;
}

void windowPixel(float* dst, const float* src, const float* weights, const ConvGeometryFp32& g, int64_t oy,
                 int64_t ox) {
  const ConvWindowTapsFp32 t = convWindowTapsFp32(g, oy, ox);
  // Skipping clipped leading taps moves the weights 16 floats per tap; strides are in floats, 16 *
  // kernel_w per kernel row and 16 * kernel_h * kernel_w per input block.
  convWindowFp32ForNC4HW4(dst + (oy * g.out_w + ox) * 4, src + 4 * t.pixel,
                          weights + 16 * (t.first_row * g.kernel_w + t.first_col), g.in_blocks, 4 * g.in_h * g.in_w,
                          t.cols, t.rows, 16 * g.kernel_w, 16 * g.kernel_h * g.kernel_w, 4 * g.dilation_w,
                          4 * g.in_w * g.dilation_h);
}

}  // namespace

ConvInteriorFp32 convInteriorFp32(const ConvGeometryFp32& g) {
  const bool padded = g.pad_top > 0 || g.pad_right > 0 || g.pad_bottom > 0 || g.pad_left > 0;
  ConvInteriorFp32 r{};
  interiorAxis(g.in_h, g.out_h, g.kernel_h, g.stride_h, g.dilation_h, g.pad_top, g.pad_bottom, padded, r.row_begin,
               r.row_end);
  interiorAxis(g.in_w, g.out_w, g.kernel_w, g.stride_w, g.dilation_w, g.pad_left, g.pad_right, padded, r.col_begin,
               r.col_end);
  return r;
}

ConvPaddedFp32 convPaddedFp32(const ConvGeometryFp32& g) {
  ConvPaddedFp32 r{g.pad_top > 0 || g.pad_right > 0 || g.pad_bottom > 0 || g.pad_left > 0, {}, g};
  const int64_t extent_h = (g.kernel_h - 1) * g.dilation_h + 1, extent_w = (g.kernel_w - 1) * g.dilation_w + 1;
  // The plane covers every tap of every output: out 5, stride 1, kernel 3 gives 7 rows, the 5
  // input rows plus one zero row per side.
  const int64_t h = (g.out_h - 1) * g.stride_h + extent_h, w = (g.out_w - 1) * g.stride_w + extent_w;
  r.plane = PlanePadding{g.in_h, g.in_w, std::max<int64_t>(h, 1), std::max<int64_t>(w, 1), g.pad_top, g.pad_left};
  r.padded = r.padded && paddedCopyModest(r.plane, extent_h, extent_w);
  r.geometry.in_h = r.plane.out_h;
  r.geometry.in_w = r.plane.out_w;
  // With pads zeroed over this plane, last_fit / stride + 1 equals out, so convInteriorFp32 makes
  // every output interior.
  r.geometry.pad_top = r.geometry.pad_right = r.geometry.pad_bottom = r.geometry.pad_left = 0;
  return r;
}

ConvWindowTapsFp32 convWindowTapsFp32(const ConvGeometryFp32& g, int64_t oy, int64_t ox) {
  const int64_t iy0 = oy * g.stride_h - g.pad_top;
  const int64_t ix0 = ox * g.stride_w - g.pad_left;
  int64_t ky0, ky1, kx0, kx1;
  tapRange(iy0, g.in_h, g.kernel_h, g.dilation_h, ky0, ky1);
  tapRange(ix0, g.in_w, g.kernel_w, g.dilation_w, kx0, kx1);
  ConvWindowTapsFp32 t{ky0, ky1 - ky0, kx0, kx1 - kx0, 0};
  // An empty window never dereferences its source; it points at the block start.
  if (t.rows > 0 && t.cols > 0) t.pixel = (iy0 + ky0 * g.dilation_h) * g.in_w + ix0 + kx0 * g.dilation_w;
  return t;
}

void convOutputBlockFp32(float* dst, const float* src, const float* weights, const ConvGeometryFp32& g,
                         const ConvInteriorFp32& in) {
  forEachBorderPixel(g, in, [&](int64_t oy, int64_t ox) { windowPixel(dst, src, weights, g, oy, ox); });
  // Here the left and right border columns already covered each interior row.
  if (in.col_end <= in.col_begin) return;
  for (int64_t oy = in.row_begin; oy < in.row_end; ++oy) {
    // Interior windows lie wholly in the input, so this row pointer is in bounds and the row
    // kernel needs no clipping.
    const float* row = src + ((oy * g.stride_h - g.pad_top) * g.in_w + in.col_begin * g.stride_w - g.pad_left) * 4;
    convRowFp32ForNC4HW4(dst + (oy * g.out_w + in.col_begin) * 4, row, weights, in.col_end - in.col_begin,
                         4 * g.stride_w, g.in_blocks, 4 * g.in_h * g.in_w, g.kernel_w, g.kernel_h, 4 * g.dilation_w,
                         4 * g.in_w * g.dilation_h);
  }
}

}  // namespace nolkllm
