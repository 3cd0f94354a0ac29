#include "inference/runtime/cpu/arm/int8/conv1x1_int8.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/quant8/conv_nc8hw8_split.h"
#include "inference/runtime/cpu/arm/int8/conv_int8_weights.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"

namespace nolkllm {

namespace {

// Pixels [p, p + 8) of every input block into a tile ([in_blocks][8][8]).
void copyTile(const int8_t* src, int64_t pixels, int64_t in_blocks, int64_t p, int8_t* tile) {
  for (int64_t ib = 0; ib < in_blocks; ++ib) vst1q_s8_x4(tile + 64 * ib, vld1q_s8_x4(src + (ib * pixels + p) * 8));
}

// Pixel p's channel bytes of every input block into a row.
void copyPixel(const int8_t* src, int64_t pixels, int64_t in_blocks, int64_t p, int8_t* row) {
  for (int64_t ib = 0; ib < in_blocks; ++ib) std::memcpy(row + 8 * ib, src + (ib * pixels + p) * 8, 8);
}

// One 8-pixel tile of every input block against output block ob: the dot-product tile kernel over the
// folded bias, or the plain one subtracting the input zero point from the raw bytes.
void tileProduct(const int8_t* tile, int8_t* out, int64_t ob, const Conv1x1Int8& c, const Int8Requant& q) {
  if (c.dot) {
    gemmInt8SdotForNC8HW8Tile8x8(q.multipliers + 8 * ob, q.shifts + 8 * ob, 8 * c.in_blocks, tile,
                                 c.dot_tile_weights + ob * c.in_blocks * 64, out, c.folded_bias + 8 * ob,
                                 q.output_zero_point);
  } else {
    gemmInt8ForNC8HW8Tile8x8(q.multipliers + 8 * ob, q.shifts + 8 * ob, 8 * c.in_blocks, tile,
                             c.tile_weights + ob * c.in_blocks * 64, out, c.bias + 8 * ob, q.input_zero_point,
                             q.output_zero_point);
  }
}

// Pixels of `pixels` by runs of 8, then 4, adjacent pixels straight from the image through the plain
// run kernel, for the output blocks of `blocks`; returns the first pixel left (fewer than 4).
int64_t plainRuns(const int8_t* src, int8_t* dst, Range pixels, Range blocks, const Conv1x1Int8& c,
                  const Int8Requant& q) {
  const int64_t P = c.pixels;
  int64_t p = pixels.begin;
  for (int64_t run = 8; run >= 4; run -= 4) {
    for (; p + run <= pixels.end; p += run) {
      for (int64_t ob = blocks.begin; ob < blocks.end; ++ob) {
        convInt8ForNC8HW8Tile(q.multipliers + 8 * ob, q.shifts + 8 * ob, run, src + p * 8,
                              c.dot_tile_weights + ob * c.in_blocks * 64, dst + (ob * P + p) * 8,
                              c.folded_bias + 8 * ob, q.output_zero_point, c.in_blocks, P * 8, 1, 1, 0, 8);
      }
    }
  }
  return p;
}

using GemmKernel = void(int64_t, const int8_t* const*, const int8_t*, int8_t*, int32_t, const int32_t*,
                        const int32_t*, const int32_t*);

}  // namespace

size_t conv1x1RowScratchBytes(int64_t in_blocks, int threads) {
  return static_cast<size_t>(gemmSteps(in_blocks) * 32 * threads);
}

size_t conv1x1TileScratchBytes(int64_t in_blocks, int threads) { return static_cast<size_t>(in_blocks * 64 * threads); }

bool conv1x1PlainTilesPay(int64_t in_blocks) {
  // Counted under qemu (24x24, 96 output channels), instructions per multiply-add at 1, 2 and 3 input
  // blocks: tiles 0.69, 0.49, 0.43; runs 0.79, 0.51, 0.42.
  return in_blocks <= 2;
}

void gemmRowInt8(const int8_t* row, int8_t* dst, int64_t block_stride_pixels, const Conv1x1Int8& c,
                 const Int8Requant& q) {
  GemmKernel* gemm = c.dot ? gemmInt8SdotForNC8HW8_1x8 : gemmInt8ForNC8HW8_1x8;
  const int64_t steps = gemmSteps(c.in_blocks);
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(c.out_blocks, c.threads)));
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int64_t ob = 0; ob < c.out_blocks; ++ob) {
    gemm(16 * steps, &row, c.gemm_weights + ob * steps * 128, dst + ob * block_stride_pixels * 8, q.output_zero_point,
         q.multipliers + 8 * ob, q.shifts + 8 * ob, c.folded_bias + 8 * ob);
  }
}

void conv1x1Int8ForNC8HW8Trans(const int8_t* src, int8_t* dst, const Conv1x1Int8& c, const Int8Requant& q) {
  NOLK_LOGD("conv1x1Int8ForNC8HW8 NC8HW8 GEMM forward num_of_threads_ %d", c.threads);
  GemmKernel* gemm1 = c.dot ? gemmInt8SdotForNC8HW8_1x8 : gemmInt8ForNC8HW8_1x8;
  GemmKernel* gemm2 = c.dot ? gemmInt8SdotForNC8HW8_2x8 : gemmInt8ForNC8HW8_2x8;
  const int64_t steps = gemmSteps(c.in_blocks), depth = 16 * steps, P = c.pixels, T = c.threads;
  const bool split_blocks = P <= 2 * T || c.out_channels > P;
  const bool pairs = P > 2 * T;
  const int64_t workers = std::max<int64_t>(1, std::min(split_blocks ? c.out_blocks : P, T));
  const bool whole_blocks = rightShiftsOnly(q.shifts, 8 * c.out_blocks);
  // The row loops' arguments in locals: each kernel call could write any memory, so fields of c and q
  // would be reloaded around every call.
  const int32_t zo = q.output_zero_point;
  const int32_t *const multipliers = q.multipliers, *const shifts = q.shifts, *const folded_bias = c.folded_bias;
  const int8_t* const weights = c.gemm_weights;
  const int64_t weight_step = steps * 128, dst_step = P * 8;
#pragma omp parallel for num_threads(static_cast<int>(workers)) schedule(static)
  for (int64_t t = 0; t < workers; ++t) {
    const Range blocks = split_blocks ? chunkOf(c.out_blocks, workers, t) : Range{0, c.out_blocks};
    const Range pixels = split_blocks ? Range{0, P} : chunkOf(P, workers, t);
    int8_t* rows[2] = {c.scratch + t * depth * 2, c.scratch + t * depth * 2 + depth};
    const int8_t* const* row_ptrs = rows;
    int64_t p = pixels.begin;
    if (c.dot && c.tiles != nullptr && whole_blocks && blocks.end > blocks.begin) {
      // Right shifts only: one call takes the 8 pixels through every output block, straight from
      // the image.
      for (; p + 8 <= pixels.end; p += 8) {
        const int64_t ob = blocks.begin;
        gemmInt8SdotForNC8HW8Tile8x8Blocks(multipliers + 8 * ob, shifts + 8 * ob, c.in_blocks, src + p * 8,
                                           c.dot_tile_weights + ob * c.in_blocks * 64, dst + (ob * P + p) * 8,
                                           folded_bias + 8 * ob, zo, blocks.end - blocks.begin, dst_step, dst_step);
      }
    }
    if (c.tiles != nullptr) {
      int8_t* tile = c.tiles + t * 64 * c.in_blocks;
      for (; p + 8 <= pixels.end; p += 8) {
        copyTile(src, P, c.in_blocks, p, tile);
        for (int64_t ob = blocks.begin; ob < blocks.end; ++ob) tileProduct(tile, dst + (ob * P + p) * 8, ob, c, q);
      }
    }
    if (!c.dot && c.tiles == nullptr) p = plainRuns(src, dst, Range{p, pixels.end}, blocks, c, q);
    if (pairs) {
      for (; p + 1 < pixels.end; p += 2) {
        copyPixel(src, P, c.in_blocks, p, rows[0]);
        copyPixel(src, P, c.in_blocks, p + 1, rows[1]);
        const int8_t* w = weights + blocks.begin * weight_step;
        int8_t* out = dst + blocks.begin * dst_step + p * 8;
        for (int64_t ob = blocks.begin; ob < blocks.end; ++ob, w += weight_step, out += dst_step) {
          gemm2(depth, row_ptrs, w, out, zo, multipliers + 8 * ob, shifts + 8 * ob, folded_bias + 8 * ob);
        }
      }
    }
    for (; p < pixels.end; ++p) {
      copyPixel(src, P, c.in_blocks, p, rows[0]);
      const int8_t* w = weights + blocks.begin * weight_step;
      int8_t* out = dst + blocks.begin * dst_step + p * 8;
      for (int64_t ob = blocks.begin; ob < blocks.end; ++ob, w += weight_step, out += dst_step) {
        gemm1(depth, row_ptrs, w, out, zo, multipliers + 8 * ob, shifts + 8 * ob, folded_bias + 8 * ob);
      }
    }
  }
}

void conv1x1Int8ForNC8HW8_8x8(const int8_t* src, int8_t* dst, const Conv1x1Int8& c, const Int8Requant& q) {
  NOLK_LOGD("conv1x1Int8ForNC8HW8_8x8 NC8HW8 GEMM forward num_of_threads_ %d", c.threads);
  const int64_t P = c.pixels, T = std::max(1, c.threads);
#pragma omp parallel for num_threads(static_cast<int>(T)) schedule(static)
  for (int64_t t = 0; t < T; ++t) {
    const Range pixels = chunkOf(P, T, t);
    int8_t* tile = c.scratch + t * c.in_blocks * 64;
    const int64_t partial = (pixels.end - pixels.begin) % 8;
    if (partial > 0) NOLK_LOGD("remainNum : %d ", static_cast<int>(partial));
    int64_t p = pixels.begin;
    // Without dot products from 3 input blocks on, runs of 8 and 4 pixels (the partial tile's first 4
    // too) go through the plain run kernel instead.
    if (!c.dot && !conv1x1PlainTilesPay(c.in_blocks)) p = plainRuns(src, dst, pixels, Range{0, c.out_blocks}, c, q);
    for (; p + 8 <= pixels.end; p += 8) {
      copyTile(src, P, c.in_blocks, p, tile);
      for (int64_t ob = 0; ob < c.out_blocks; ++ob) tileProduct(tile, dst + (ob * P + p) * 8, ob, c, q);
    }
    // The last pixels of the range: the same sums, one pixel at a time.
    for (; p < pixels.end; ++p) {
      for (int64_t ob = 0; ob < c.out_blocks; ++ob) {
        const int8_t* w = c.tile_weights + ob * c.in_blocks * 64;
        for (int o = 0; o < 8; ++o) {
          int64_t acc = 0;
          for (int64_t ib = 0; ib < c.in_blocks; ++ib) {
            for (int i = 0; i < 8; ++i) {
              acc += (src[(ib * P + p) * 8 + i] - q.input_zero_point) * w[ib * 64 + 8 * i + o];
            }
          }
          const int64_t ch = 8 * ob + o;
          dst[(ob * P + p) * 8 + o] =
              requantizeToInt8(static_cast<int32_t>(static_cast<uint32_t>(acc)), c.bias[ch], q.multipliers[ch], q.shifts[ch], q.output_zero_point);
        }
      }
    }
  }
}

}  // namespace nolkllm
