/*
 * Computes the general int8 convolution of one image in NC8HW8. Work is split over (output block,
 * output row) pairs; in each row, when runs apply, whole windows go 8 and then 4 pixels at a time
 * through the tile kernel, and the remaining pixels go one by one through the whole-window kernel
 * or the clipped zero-point kernel. A non-null gathered-taps record replaces all of this with
 * 8-pixel tiles multiplied against every output block.
 */
#include "inference/runtime/cpu/arm/int8/conv_nxn_int8.h"

#include <algorithm>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/quant8/conv_im2col_nc8hw8.h"
#include "inference/runtime/cpu/arm/quant8/conv_nc8hw8_split.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"

namespace nolkllm {

namespace {

void convPixel(const int8_t* src, int8_t* dst, const ConvNxNInt8& c, const Int8Requant& q, int64_t ob, int64_t oh,
               int64_t ow) {
  // The window's top-left input position, negative where it starts in the padding.
  const int64_t y0 = oh * c.sh - c.pad_top, x0 = ow * c.sw - c.pad_left;
  // plane is the byte stride between input blocks; taps is the weight bytes of one input block
  // over all taps.
  const int64_t plane = c.H * c.W * 8, taps = c.kh * c.kw * 64;
  int8_t* out = dst + (ob * c.Ho * c.Wo + oh * c.Wo + ow) * 8;
  const int32_t* mult = q.multipliers + 8 * ob;
  const int32_t* shift = q.shifts + 8 * ob;
  const TapRange rows = insideTaps(y0, c.H, c.kh, c.dh), cols = insideTaps(x0, c.W, c.kw, c.dw);
  // Only a whole window may use the folded bias, since that bias already subtracts the zero point
  // times every tap's weights.
  if (rows.first == 0 && rows.last == c.kh && cols.first == 0 && cols.last == c.kw) {
    auto* window = c.dot ? convWindowInt8SdotForNC8HW8_1x8 : convWindowInt8ForNC8HW8_1x8;
    window(out, src + (y0 * c.W + x0) * 8, c.packed_weights + ob * taps * c.in_blocks, c.folded_bias + 8 * ob,
           q.output_zero_point, c.in_blocks, plane, taps, c.kw * 64, c.kh, c.kw, c.dh * c.W * 8, c.dw * 8, mult, shift);
    return;
  }
  const bool empty = rows.last <= rows.first || cols.last <= cols.first;
  // An empty window reads nothing; its pointers stay at the image and the weights' start.
  const int8_t* first_tap = empty ? src : src + ((y0 + rows.first * c.dh) * c.W + x0 + cols.first * c.dw) * 8;
  // The weight pointer skips to the first kept tap; the row stride kw * 64 lets the kernel step
  // over the clipped columns.
  const int8_t* first_weight =
      c.weights + ob * taps * c.in_blocks + (empty ? 0 : (rows.first * c.kw + cols.first) * 64);
  // A clipped window subtracts the zero point from each tap it reads and adds the raw bias, so the
  // missing taps contribute nothing.
  convWindowZpInt8ForNC8HW8_1x8(out, first_tap, first_weight, c.bias + 8 * ob, q.input_zero_point,
                                q.output_zero_point, c.in_blocks, plane, taps, c.kw * 64, rows.last - rows.first,
                                cols.last - cols.first, c.dh * c.W * 8, c.dw * 8, mult, shift);
}

// Pixels [ow, Wo) of output row oh of block ob: runs of 8, then one of 4, through the tile kernel (every
// window whole); returns the first pixel left.
int64_t tileRuns(const int8_t* src, int8_t* dst, const ConvNxNInt8& c, const Int8Requant& q, int64_t ob, int64_t oh) {
  const int64_t plane = c.H * c.W * 8, taps = c.kh * c.kw;
  // The first window's corner for output pixel 0; with a unit column stride, pixel ow's window
  // starts ow * 8 bytes further.
  const int8_t* in = src + (oh * c.sh - c.pad_top) * c.W * 8 - c.pad_left * 8;
  int8_t* out = dst + (ob * c.Ho + oh) * c.Wo * 8;
  const int8_t* w = c.dot_tile_weights + ob * taps * c.in_blocks * 64;
  auto* tile = c.dot ? convInt8SdotForNC8HW8Tile : convInt8ForNC8HW8Tile;
  auto run = [&](int64_t ow, int64_t pixels) {
    tile(q.multipliers + 8 * ob, q.shifts + 8 * ob, pixels, in + ow * 8, w, out + ow * 8,
                              c.folded_bias + 8 * ob, q.output_zero_point, c.in_blocks, plane, c.kh, c.kw,
                              c.dh * c.W * 8, c.dw * 8);
  };
  int64_t ow = 0;
  // For example Wo = 21 runs 8 pixels at 0 and 8, then 4 at 16, and returns 20 for convPixel to
  // finish.
  for (; ow + 8 <= c.Wo; ow += 8) run(ow, 8);
  if (ow + 4 <= c.Wo) {
    run(ow, 4);
    ow += 4;
  }
  return ow;
}

// The gathered-taps road: each tile through every output block by the tile kernels, which multiply
// exactly (the dot-product tile over the folded bias, or the plain one subtracting the zero point).
void convIm2colInt8(const int8_t* src, int8_t* dst, const ConvNxNInt8& c, const Int8Requant& q) {
  const ConvIm2colInt8& m = *c.im2col;
  const Im2colNC8HW8 g{m.channels, c.H, c.W, c.Ho, c.Wo, c.kh, c.kw, c.sh, c.sw, c.dh, c.dw, c.pad_top, c.pad_left};
  const int64_t steps = im2colDepthBlocks(m.channels, c.kh * c.kw), P = c.Ho * c.Wo;
  // The single all-blocks call is taken only with dot products and when rightShiftsOnly holds for
  // every channel's shift.
  const bool whole_blocks = c.dot && rightShiftsOnly(q.shifts, 8 * c.out_blocks);
  auto tile_op = [&](const int8_t* tile, int64_t first, int64_t count) {
    // Only full tiles take the all-blocks kernel; a short tile goes block by block through
    // storeTile with its count.
    if (whole_blocks && count == 8) {
      gemmInt8SdotForNC8HW8Tile8x8Blocks(q.multipliers, q.shifts, steps, tile, m.dot_weights, dst + first * 8,
                                         c.folded_bias, q.output_zero_point, c.out_blocks, 64, P * 8);
      return;
    }
    for (int64_t ob = 0; ob < c.out_blocks; ++ob) {
      storeTile(dst + (ob * P + first) * 8, count, [&](int8_t* out) {
        if (c.dot) {
          gemmInt8SdotForNC8HW8Tile8x8(q.multipliers + 8 * ob, q.shifts + 8 * ob, 8 * steps, tile,
                                       m.dot_weights + ob * steps * 64, out, c.folded_bias + 8 * ob,
                                       q.output_zero_point);
        } else {
          gemmInt8ForNC8HW8Tile8x8(q.multipliers + 8 * ob, q.shifts + 8 * ob, 8 * steps, tile,
                                   m.weights + ob * steps * 64, out, c.bias + 8 * ob, q.input_zero_point,
                                   q.output_zero_point);
        }
      });
    }
  };
  // The input zero point, cast to int8, is passed to the gather along with the per-thread scratch
  // and thread count.
  im2colTiles(src, g, static_cast<int8_t>(q.input_zero_point), m.scratch, c.threads, tile_op);
}

}  // namespace

bool convNxNRuns(const ConvNxNInt8& c) {
  // Runs need no gathered road, a unit column stride and dot-tile weights.
  return c.im2col == nullptr && c.sw == 1 && c.dot_tile_weights != nullptr;
}

bool convNxNNeedsPaddedCopy(const ConvNxNInt8& c) { return convNeedsPaddedCopy(c); }

bool convNxNTakesPaddedCopy(const ConvNxNInt8& c) { return convNxNRuns(c) && convTakesPaddedCopy(c); }

void convInt8ForNC8HW8(const int8_t* src, int8_t* dst, const ConvNxNInt8& c, const Int8Requant& q) {
  NOLK_LOGD("convInt8ForNC8HW8 NC8HW8 forward num_of_threads_ %d %p", c.threads,
            static_cast<const void*>(c.packed_weights));
  if (c.im2col != nullptr) {
    convIm2colInt8(src, dst, c, q);
    return;
  }
  const int64_t rows = c.out_blocks * c.Ho;
  // Workers lie between 1 and the row count; for example 2 blocks of 3 rows with 8 threads use 6.
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(rows, c.threads)));
  // Runs need every window of the row whole: no pads left (the padded copy has none).
  const bool runs = convNxNRuns(c) && !convNxNNeedsPaddedCopy(c);
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int64_t r = 0; r < rows; ++r) {
    // Each r owns one output row of one block, so iterations write disjoint bytes.
    const int64_t ob = r / c.Ho, oh = r % c.Ho;
    const int64_t first = runs ? tileRuns(src, dst, c, q, ob, oh) : 0;
    for (int64_t ow = first; ow < c.Wo; ++ow) convPixel(src, dst, c, q, ob, oh, ow);
  }
}

}  // namespace nolkllm
