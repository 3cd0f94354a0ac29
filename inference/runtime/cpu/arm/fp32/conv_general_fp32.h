// The general road of the fp32 NC4HW4 convolutions: one output channel block of one image computed by
// direct convolution, border pixels one at a time over a window clipped to the input, interior rows in
// runs. Shared by the convolution leaves that read pre-blocked 4x4 weights.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/arm/common/pad_planes.h"

namespace nolkllm {

// The 4-channel blocks that hold `channels` channels.
inline int64_t blocksOf(int64_t channels) { return (channels + 3) / 4; }

struct ConvGeometryFp32 {
  int64_t in_h, in_w, out_h, out_w;
  int64_t kernel_h, kernel_w;
  int64_t stride_h, stride_w, dilation_h, dilation_w;
  int64_t pad_top, pad_right, pad_bottom, pad_left;
  int64_t in_blocks;  // input channel blocks each output block reads (at least 1)
};

// The interior [row_begin, row_end) x [col_begin, col_end): output pixels whose whole window lies in
// the input. Border depths follow p / s + p % s per side when some pad is positive, and are deepened
// where the output size and the pads disagree, so no interior tap ever leaves the input.
struct ConvInteriorFp32 {
  int64_t row_begin, row_end, col_begin, col_end;
};
ConvInteriorFp32 convInteriorFp32(const ConvGeometryFp32& g);

// The taps of output pixel (oy, ox) that fall inside the input: kernel rows [first_row, first_row + rows)
// and columns [first_col, first_col + cols); `pixel` is the input pixel (y * in_w + x) under the first
// of them, 0 for an empty window.
struct ConvWindowTapsFp32 {
  int64_t first_row, rows, first_col, cols;
  int64_t pixel;
};
ConvWindowTapsFp32 convWindowTapsFp32(const ConvGeometryFp32& g, int64_t oy, int64_t ox);

// Calls pixel(oy, ox) for every output pixel outside the interior: the top rows, the bottom rows, then
// the left and right columns of each interior row.
template <class Pixel>
void forEachBorderPixel(const ConvGeometryFp32& g, const ConvInteriorFp32& in, Pixel pixel) {
  for (int64_t oy = 0; oy < in.row_begin; ++oy)
    for (int64_t ox = 0; ox < g.out_w; ++ox) pixel(oy, ox);
  for (int64_t oy = in.row_end; oy < g.out_h; ++oy)
    for (int64_t ox = 0; ox < g.out_w; ++ox) pixel(oy, ox);
  for (int64_t oy = in.row_begin; oy < in.row_end; ++oy) {
    for (int64_t ox = 0; ox < in.col_begin; ++ox) pixel(oy, ox);
    for (int64_t ox = in.col_end; ox < g.out_w; ++ox) pixel(oy, ox);
  }
}

// A padded geometry's plane with every tap of every output in it (the source at pad_top, pad_left,
// zeros around), and the same convolution over that plane without pads, where every pixel is interior
// and goes through the row kernel. `padded` is false for a geometry without pads, and for one whose
// padded plane would not be modest (pad_planes.h).
struct ConvPaddedFp32 {
  bool padded;
  PlanePadding plane;
  ConvGeometryFp32 geometry;
};
ConvPaddedFp32 convPaddedFp32(const ConvGeometryFp32& g);

// Output block `dst` (out_h * out_w pixels of 4 floats) from the input blocks at `src` (block stride
// in_h * in_w * 4 floats) and the output block's weights: in_blocks runs of kernel_h * kernel_w 4x4
// blocks. No bias, no activation; every pixel is written.
void convOutputBlockFp32(float* dst, const float* src, const float* weights, const ConvGeometryFp32& g,
                         const ConvInteriorFp32& interior);

}  // namespace nolkllm
