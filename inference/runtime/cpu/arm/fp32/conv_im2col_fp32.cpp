#include "inference/runtime/cpu/arm/fp32/conv_im2col_fp32.h"

#include <algorithm>

#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"

namespace nolkllm {

namespace {

constexpr int64_t kIm2colTile = 16;

// Taps per input block and output block: the GEMM's depth in 4x4 weight blocks.
int64_t depthOf(const ConvGeometryFp32& g) { return g.in_blocks * g.kernel_h * g.kernel_w; }

// Output pixels [first, first + npix) (row-major) packed as [input block][row][column][npix][4], one
// gather per output row they lie on.
void packTaps(float* tile, const float* src, const ConvGeometryFp32& g, int64_t first, int64_t npix) {
  for (int64_t p = first; p < first + npix;) {
    const int64_t oy = p / g.out_w, ox = p % g.out_w;
    const int64_t count = std::min(g.out_w - ox, first + npix - p);
    im2colFp32ForNC4HW4(tile + 4 * (p - first), src + 4 * (oy * g.stride_h * g.in_w + ox * g.stride_w), count,
                        4 * g.stride_w, g.in_blocks, 4 * g.in_h * g.in_w, g.kernel_w, g.kernel_h, 4 * g.dilation_w,
                        4 * g.in_w * g.dilation_h, npix);
    p += count;
  }
}

// Tiles [tile_first, tile_end) of output blocks [block_first, block_first + blocks), each packed into
// `tile` and multiplied; the bias step follows only where the kernels cannot fuse it.
void tileRange(float* dst, const float* src, const float* weights, const ConvIm2colFp32& c, int64_t tile_first,
               int64_t tile_end, int64_t block_first, int64_t blocks, float* tile) {
  const ConvGeometryFp32& g = c.g;
  const int64_t plane = g.out_h * g.out_w, depth = depthOf(g);
  const float* w = weights + 16 * depth * block_first;
  const float* bias = c.bias != nullptr ? c.bias + 4 * block_first : nullptr;
  float* out = dst + 4 * plane * block_first;
  const bool fused = bias != nullptr && c.tile_activation >= 0;
  for (int64_t t = tile_first; t < tile_end; ++t) {
    const int64_t p = t * kIm2colTile, npix = std::min(kIm2colTile, plane - p);
    packTaps(tile, src, g, p, npix);
    if (fused) {
      if (npix == kIm2colTile) {
        (c.three_lanes ? gemmFp32ForNC4HW4Tile16Lanes3Bias : gemmFp32ForNC4HW4Tile16Bias)(
            out + 4 * p, tile, w, depth, 4 * plane, blocks, 0, bias, c.tile_activation);
      } else {
        gemmFp32ForNC4HW4Bias(out + 4 * p, tile, w, depth, 4 * plane, blocks, npix, 0, bias, c.tile_activation);
      }
      continue;
    }
    if (npix == kIm2colTile) {
      (c.three_lanes ? gemmFp32ForNC4HW4Tile16Lanes3 : gemmFp32ForNC4HW4Tile16)(out + 4 * p, tile, w, depth,
                                                                                 4 * plane, blocks, 0);
    } else if (npix == 1) {
      gemmFp32ForNC4HW4Tile1(out + 4 * p, tile, w, depth, 4 * plane, blocks, 0);
    } else {
      gemmFp32ForNC4HW4(out + 4 * p, tile, w, depth, 4 * plane, blocks, npix, 0);
    }
    if (bias == nullptr) continue;
    for (int64_t j = 0; j < blocks; ++j) {
      c.post_op(out + 4 * (plane * j + p), bias + 4 * j, static_cast<size_t>(npix), 1);
    }
  }
}

}  // namespace

bool convIm2colTakes(const ConvGeometryFp32& g, int64_t in_channels, int64_t out_blocks) {
  // Gathering costs about a tenth of one output block's products: with fewer than 4 output blocks the
  // row kernel's direct reads win, unless its rows are short or the padding lane of a thin input
  // costs it a quarter of its work.
  return out_blocks >= 4 || in_channels <= 3 || g.out_w < 8;
}

int64_t convIm2colTileFloats(const ConvGeometryFp32& g) { return 4 * kIm2colTile * depthOf(g); }

void convIm2colImageFp32(float* dst, const float* src, const float* weights, const ConvIm2colFp32& c, int threads) {
  const int64_t tiles = (c.g.out_h * c.g.out_w + kIm2colTile - 1) / kIm2colTile;
  const int T = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, c.scratch_threads)));
  const int64_t tile_floats = convIm2colTileFloats(c.g);
  if (T == 1 || tiles >= 2 * T) {
    const int64_t chunk = (tiles + T - 1) / T;
#pragma omp parallel for num_threads(T) schedule(static)
    for (int t = 0; t < T; ++t) {
      const int64_t first = t * chunk, end = std::min(tiles, first + chunk);
      if (first < end) tileRange(dst, src, weights, c, first, end, 0, c.out_blocks, c.scratch + t * tile_floats);
    }
    return;
  }
  const int workers = static_cast<int>(std::min<int64_t>(T, c.out_blocks));
  const int64_t chunk = (c.out_blocks + workers - 1) / workers;
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int t = 0; t < workers; ++t) {
    const int64_t first = t * chunk, count = std::min(c.out_blocks, first + chunk) - first;
    if (count > 0) tileRange(dst, src, weights, c, 0, tiles, first, count, c.scratch + t * tile_floats);
  }
}

}  // namespace nolkllm
