/*
 * Runs the general NC8HW8 uint8 convolution for one image, or hands it to the gathered-taps road
 * when `im2col` is set. Otherwise the per-pixel corrections are filled first, and then output rows
 * are split across threads. Each pixel then takes one of two routes: a window that lies fully
 * inside the input runs the re-centred window kernel with its correction, and a border window is
 * summed exactly from raw bytes over its clipped taps. `pixel_terms` is the one buffer shared
 * between the two passes; the second pass only reads it.
 */
#include "inference/runtime/cpu/arm/uint8/conv_nxn_uint8.h"

#include <algorithm>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/asm/uint8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/quant8/conv_im2col_nc8hw8.h"
#include "inference/runtime/cpu/arm/quant8/conv_nc8hw8_split.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"

namespace nolkllm {

namespace {

// Both tap ranges are always filled, because the border route in convPixel reuses them when the
// window is not full. The result is true only when every one of the kh by kw taps is inside the
// input.
bool fullWindow(const ConvNxNUInt8& c, int64_t oh, int64_t ow, TapRange* rows, TapRange* cols) {
  *rows = insideTaps(oh * c.sh - c.pad_top, c.H, c.kh, c.dh);
  *cols = insideTaps(ow * c.sw - c.pad_left, c.W, c.kw, c.dw);
  return rows->first == 0 && rows->last == c.kh && cols->first == 0 && cols->last == c.kw;
}

// z2_mla_q1_ of the interior pixels: (128 - zw) times the sum of a' over the window's K bytes.
void convNxNUInt8BottomAcc(const uint8_t* src, const ConvNxNUInt8& c, int32_t weight_zero_point) {
  // Border pixels are skipped below, so their entries stay 0; convPixel never reads them.
  std::fill(c.pixel_terms, c.pixel_terms + c.Ho * c.Wo, 0);
  // With zw = 128 the factor (128 - zw) is 0, so every correction is 0.
  if (weight_zero_point == 128) return;
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(c.Ho, c.threads)));
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int64_t oh = 0; oh < c.Ho; ++oh) {
    for (int64_t ow = 0; ow < c.Wo; ++ow) {
      TapRange rows, cols;
      if (!fullWindow(c, oh, ow, &rows, &cols)) continue;
      const uint8_t* origin = src + ((oh * c.sh - c.pad_top) * c.W + ow * c.sw - c.pad_left) * 8;
      int64_t sum = 0;
      for (int64_t b = 0; b < c.in_blocks; ++b) {
        for (int64_t ky = 0; ky < c.kh; ++ky) {
          for (int64_t kx = 0; kx < c.kw; ++kx) {
            const uint8_t* tap = origin + ((b * c.H + ky * c.dh) * c.W + kx * c.dw) * 8;
            // XOR 0x80 read as int8 equals a - 128. For example, 200 gives 72 and 10 gives -118.
            for (int i = 0; i < 8; ++i) sum += static_cast<int8_t>(tap[i] ^ 0x80);
          }
        }
      }
      c.pixel_terms[oh * c.Wo + ow] = wrapToInt32((128 - weight_zero_point) * sum);
    }
  }
}

void convPixel(const uint8_t* src, uint8_t* dst, const ConvNxNUInt8& c, const UInt8Requant& q, int64_t ob, int64_t oh,
               int64_t ow) {
  const int64_t y0 = oh * c.sh - c.pad_top, x0 = ow * c.sw - c.pad_left;
  const int64_t plane = c.H * c.W * 8, taps = c.kh * c.kw * 64;
  // NC8HW8 output: block ob holds Ho * Wo pixels of 8 bytes each.
  uint8_t* out = dst + (ob * c.Ho * c.Wo + oh * c.Wo + ow) * 8;
  TapRange rows, cols;
  if (fullWindow(c, oh, ow, &rows, &cols)) {
    auto* window = c.dot ? convWindowUInt8SdotForNC8HW8_1x8 : convWindowUInt8ForNC8HW8_1x8;
    // The weights and the 8 channel terms of block ob are passed, and the pixel's correction is
    // its window sum plus the constant part, wrapped to int32.
    window(out, src + (y0 * c.W + x0) * 8, c.packed_weights + ob * taps * c.in_blocks, c.terms + 8 * ob,
           q.output_zero_point, c.in_blocks, plane, taps, c.kw * 64, c.kh, c.kw, c.dh * c.W * 8, c.dw * 8, q.multiplier,
           q.shift, wrapToInt32(int64_t{c.pixel_terms[oh * c.Wo + ow]} + c.pixel_constant));
    return;
  }
  // Border: the taps inside the input, exactly; taps outside count as the input zero point.
  const uint8_t* weights = c.raw_weights + ob * taps * c.in_blocks;
  for (int o = 0; o < 8; ++o) {
    int64_t acc = 0;
    for (int64_t b = 0; b < c.in_blocks; ++b) {
      for (int64_t ky = rows.first; ky < rows.last; ++ky) {
        for (int64_t kx = cols.first; kx < cols.last; ++kx) {
          const uint8_t* tap = src + b * plane + ((y0 + ky * c.dh) * c.W + x0 + kx * c.dw) * 8;
          // Weight byte 8i + o pairs input lane i with output lane o. Padding entries equal zw, so
          // their factor is 0.
          const uint8_t* w = weights + b * taps + (ky * c.kw + kx) * 64;
          for (int i = 0; i < 8; ++i) {
            acc += (int64_t{tap[i]} - q.input_zero_point) * (int64_t{w[8 * i + o]} - q.weight_zero_point);
          }
        }
      }
    }
    // The border route uses the raw bias, because it subtracts both zero points itself and needs
    // no folded terms.
    out[o] = requantizeToUInt8(wrapToInt32(acc), c.bias[8 * ob + o], q.multiplier, q.shift, q.output_zero_point);
  }
}

// The gathered-taps road: each tile through every output block by the tile kernel.
void convIm2colUInt8(const uint8_t* src, uint8_t* dst, const ConvNxNUInt8& c, const UInt8Requant& q) {
  const ConvIm2colUInt8& m = *c.im2col;
  const Im2colNC8HW8 g{m.channels, c.H, c.W, c.Ho, c.Wo, c.kh, c.kw, c.sh, c.sw, c.dh, c.dw, c.pad_top, c.pad_left};
  // P is one output block's plane. Block ob's weights start steps * 64 bytes further on per block.
  const int64_t steps = im2colDepthBlocks(m.channels, c.kh * c.kw), P = c.Ho * c.Wo;
  const TileRequantParams params = tileRequantParams(q);
  auto tile_op = [&](const uint8_t* tile, int64_t first, int64_t count) {
    for (int64_t ob = 0; ob < c.out_blocks; ++ob) {
      // A tile covers up to 8 consecutive output pixels; `count` is how many of them are real.
      storeTile(dst + (ob * P + first) * 8, count, [&](uint8_t* out) {
        gemmUInt8ForNC8HW8Tile8x8(8, 8, 8 * steps, tile, m.weights + ob * steps * 64, out, 8, c.bias + 8 * ob, &params);
      });
    }
  };
  im2colTiles(src, g, static_cast<uint8_t>(q.input_zero_point), m.scratch, c.threads, tile_op);
}

}  // namespace

void convUInt8ForNC8HW8(const uint8_t* src, uint8_t* dst, const ConvNxNUInt8& c, const UInt8Requant& q) {
  NOLK_LOGD("convQuantizedForNC8HW8 NC8HW8 forward num_of_threads_ %d", c.threads);
  if (c.im2col != nullptr) {
    convIm2colUInt8(src, dst, c, q);
    return;
  }
  // This must run before the row loop, because convPixel reads the corrections it writes.
  convNxNUInt8BottomAcc(src, c, q.weight_zero_point);
  const int64_t rows = c.out_blocks * c.Ho;
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(rows, c.threads)));
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int64_t r = 0; r < rows; ++r) {
    // Rows are numbered block by block. For example, with Ho = 5, r = 12 gives ob = 2 and oh = 2.
    const int64_t ob = r / c.Ho, oh = r % c.Ho;
    for (int64_t ow = 0; ow < c.Wo; ++ow) convPixel(src, dst, c, q, ob, oh, ow);
  }
}

}  // namespace nolkllm
