// Convolutions of thin inputs (at most 4 channels: one NC8HW8 block, mostly padding lanes, as in an
// image's 3-channel stem) as a product over the real taps only. Each output pixel's window is gathered
// C bytes per tap, in tap order, into depth positions k = tap * C + c, padded to whole 8-deep steps;
// 8 pixels at a time land in the 8x8 tile layout of the tile kernels (per step 64 bytes, byte
// 8 * pixel + i), and the weights are repacked once into the matching input-major blocks. Taps outside
// the input read the fill (the input zero point); depth positions past the real taps meet weights that
// add nothing (int8: 0, uint8: the weight zero point), whatever the tile holds there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "inference/runtime/cpu/arm/quant8/conv_nc8hw8_split.h"

namespace nolkllm {

// Whether a kernel of `in_channels` input channels takes the gathered taps.
inline bool gathersTaps(int64_t in_channels) { return in_channels >= 1 && in_channels <= 4; }

struct Im2colNC8HW8 {
  int64_t channels, H, W, Ho, Wo;
  int64_t kh, kw, sh, sw, dh, dw, pad_top, pad_left;
};

// 8-deep steps of the gathered depth.
inline int64_t im2colDepthBlocks(int64_t channels, int64_t taps) { return (channels * taps + 7) / 8; }

// Per thread: one tile (64 bytes a step) and the gathered rows of its 8 pixels (8 bytes a step, 8 more
// for the last tap's 8-byte copy).
inline int64_t im2colRowBytes(int64_t depth_blocks) { return 8 * depth_blocks + 8; }
inline size_t im2colScratchBytes(int64_t depth_blocks, int threads) {
  return static_cast<size_t>((64 * depth_blocks + 8 * im2colRowBytes(depth_blocks)) * threads);
}

// The model's NC8HW8 weights of a one-block input ([out block][tap][64], byte 8i + o) as tile weights over
// the gathered depth ([out block][step][64], byte 8i + o for depth position 8 * step + i); positions past
// channels * taps hold `pad`.
template <class T>
std::vector<T> im2colWeights(const T* weights, int64_t out_blocks, int64_t channels, int64_t taps, T pad) {
  const int64_t steps = im2colDepthBlocks(channels, taps);
  std::vector<T> packed(static_cast<size_t>(out_blocks * steps * 64), pad);
  for (int64_t ob = 0; ob < out_blocks; ++ob) {
    for (int64_t k = 0; k < channels * taps; ++k) {
      const int64_t tap = k / channels, c = k % channels;
      for (int o = 0; o < 8; ++o) {
        packed[(ob * steps + k / 8) * 64 + 8 * (k % 8) + o] = weights[(ob * taps + tap) * 64 + 8 * c + o];
      }
    }
  }
  return packed;
}

// Runs `kernel(d)` on d = out when the tile is full, else on a 64-byte stand-in whose first `count`
// pixels are then copied out: the tile kernels always write 8 pixels.
template <class T, class Kernel>
void storeTile(T* out, int64_t count, Kernel kernel) {
  if (count == 8) {
    kernel(out);
    return;
  }
  T part[64];
  kernel(part);
  std::memcpy(out, part, static_cast<size_t>(count) * 8);
}

// One output pixel's window into `row`, C bytes per tap: each tap's whole 8-byte pixel goes to its C
// positions and the next tap overwrites the padding lanes. Taps outside the input copy `fill8`.
template <class T>
void gatherWindow(const T* src, const Im2colNC8HW8& g, int64_t y0, int64_t x0, const T* fill8, T* row) {
  // Locals: the byte stores below may alias anything, so fields read in the loops would be reloaded.
  const int64_t C = g.channels, kh = g.kh, kw = g.kw, row_step = g.dh * g.W * 8, tap_step = g.dw * 8;
  if (y0 >= 0 && x0 >= 0 && y0 + (kh - 1) * g.dh < g.H && x0 + (kw - 1) * g.dw < g.W) {
    const T* line = src + (y0 * g.W + x0) * 8;
    for (int64_t ky = 0; ky < kh; ++ky, line += row_step) {
      const T* tap = line;
      for (int64_t kx = 0; kx < kw; ++kx, tap += tap_step, row += C) std::memcpy(row, tap, 8);
    }
    return;
  }
  const TapRange rows = insideTaps(y0, g.H, kh, g.dh), cols = insideTaps(x0, g.W, kw, g.dw);
  for (int64_t ky = 0; ky < kh; ++ky) {
    const bool inside = ky >= rows.first && ky < rows.last;
    const int64_t line = ((y0 + ky * g.dh) * g.W + x0) * 8;
    for (int64_t kx = 0; kx < kw; ++kx, row += C) {
      std::memcpy(row, inside && kx >= cols.first && kx < cols.last ? src + line + kx * tap_step : fill8, 8);
    }
  }
}

// Eight adjacent pixels of one output row whose windows lie inside the input, from the window of the
// first at (y0, x0): tap by tap, so that the 8 copies of a tap share its address arithmetic.
template <class T>
void gatherRun8(const T* src, const Im2colNC8HW8& g, int64_t y0, int64_t x0, T* rows, int64_t row_bytes) {
  const int64_t C = g.channels, kh = g.kh, kw = g.kw, row_step = g.dh * g.W * 8, tap_step = g.dw * 8;
  const int64_t pixel_step = g.sw * 8;
  const T* line = src + (y0 * g.W + x0) * 8;
  int64_t at = 0;
  for (int64_t ky = 0; ky < kh; ++ky, line += row_step) {
    const T* tap = line;
    for (int64_t kx = 0; kx < kw; ++kx, tap += tap_step, at += C) {
#pragma GCC unroll 8
      for (int slot = 0; slot < 8; ++slot) std::memcpy(rows + slot * row_bytes + at, tap + slot * pixel_step, 8);
    }
  }
}

// Gathers the output pixels of one image 8 at a time and calls `op(tile, first_pixel, count)` for each
// tile (count 1..8; the slots past count hold an earlier pixel's bytes or the fill); tiles split over
// the threads.
// `scratch` holds im2colScratchBytes(depth blocks, threads) bytes.
template <class T, class TileOp>
void im2colTiles(const T* src, const Im2colNC8HW8& g, T fill, T* scratch, int threads, TileOp op) {
  const int64_t steps = im2colDepthBlocks(g.channels, g.kh * g.kw), P = g.Ho * g.Wo, Wo = g.Wo;
  const int64_t row_bytes = im2colRowBytes(steps), tiles = (P + 7) / 8;
  // Output columns [first_col, last_col) have their windows' columns inside the input.
  const int64_t first_col = std::min(Wo, ceilDiv(g.pad_left, g.sw));
  const int64_t span = g.W + g.pad_left - (g.kw - 1) * g.dw - 1;  // the last column's x0 at most this
  const int64_t last_col = span < 0 ? first_col : std::max(first_col, std::min(Wo, span / g.sw + 1));
  const int64_t workers = std::max<int64_t>(1, std::min<int64_t>(tiles, threads));
#pragma omp parallel for num_threads(static_cast<int>(workers)) schedule(static)
  for (int64_t t = 0; t < workers; ++t) {
    T* tile = scratch + t * (64 * steps + 8 * row_bytes);
    T* rows = tile + 64 * steps;
    T fill8[8];
    std::fill(fill8, fill8 + 8, fill);
    std::fill(rows, rows + 8 * row_bytes, fill);
    const Range range = chunkOf(tiles, workers, t);
    const int64_t end = std::min(P, range.end * 8);
    for (int64_t first = range.begin * 8; first < end; first += 8) {
      const int64_t count = std::min<int64_t>(8, end - first), oh = first / Wo, ow = first % Wo;
      const int64_t y0 = oh * g.sh - g.pad_top;
      if (count == 8 && ow >= first_col && ow + 8 <= last_col && y0 >= 0 && y0 + (g.kh - 1) * g.dh < g.H) {
        gatherRun8(src, g, y0, ow * g.sw - g.pad_left, rows, row_bytes);
      } else {
        for (int64_t slot = 0; slot < count; ++slot) {
          const int64_t p = first + slot;
          gatherWindow(src, g, p / Wo * g.sh - g.pad_top, p % Wo * g.sw - g.pad_left, fill8, rows + slot * row_bytes);
        }
      }
      // Every slot, also those past count (they hold an earlier pixel's row).
      for (int64_t s = 0; s < steps; ++s) {
#pragma GCC unroll 8
        for (int slot = 0; slot < 8; ++slot) std::memcpy(tile + 64 * s + 8 * slot, rows + slot * row_bytes + 8 * s, 8);
      }
      op(static_cast<const T*>(tile), first, count);
    }
  }
}

}  // namespace nolkllm
