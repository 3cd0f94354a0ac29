/*
 * Computes a 1x1 uint8 convolution of one NC8HW8 image in one of two ways, plus the single-row
 * product used for the flattened fully-connected case. The GEMM path first flips every input byte
 * with XOR 0x80 into one int8 row per pixel, recording each pixel's byte sum times (128 - zw). The
 * kernels then multiply those rows by the packed re-centred weights, adding the channel terms and
 * a per-pixel correction (that product plus z1_mla_z2). The tile path copies 8-pixel tiles of raw
 * bytes into per-thread scratch, lets the tile kernel subtract the zero points, and finishes short
 * ranges with a scalar sum. Both paths split the work among threads either by output blocks or by
 * pixels.
 */
#include "inference/runtime/cpu/arm/uint8/conv1x1_uint8.h"

#include <arm_neon.h>

#include <algorithm>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/asm/uint8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/quant8/conv_nc8hw8_split.h"
#include "inference/runtime/cpu/arm/int8/conv_int8_weights.h"
#include "inference/runtime/cpu/arm/quant8/nc8hw8.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"

namespace nolkllm {

namespace {

using GemmRow = void(int64_t, const int8_t* const*, const int8_t*, uint8_t*, int32_t, int32_t, int32_t,
                     const int32_t*, int32_t);
using GemmPair = void(int64_t, const int8_t* const*, const int8_t*, uint8_t*, int32_t, int32_t, int32_t,
                      const int32_t*, int32_t, int32_t);

// The image's pixels as re-centred rows of `depth` bytes (byte 8 * ib + i = lane i of input block ib,
// XOR 0x80; the tail past 8 * in_blocks is never written and stays zero), and z2_mla_q1_[p] =
// (128 - zw) * (sum of a' over the row): one pass over the image, 4 pixels a step, then one at a time.
void recenterRows(const uint8_t* src, int8_t* rows, int64_t depth, const Conv1x1UInt8& c, int32_t weight_zero_point) {
  // NEON handles four pixels a step and the remaining P % 4 pixels go one at a time below. For
  // example, P = 10 gives two quads and two single pixels.
  const int64_t P = c.pixels, in_blocks = c.in_blocks, quads = P / 4;
  const int32_t zw_term = 128 - weight_zero_point;
  const uint8x16_t flip = vdupq_n_u8(0x80);
  // Between one worker and one per quad.
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(quads, c.threads)));
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int64_t q = 0; q < quads; ++q) {
    const int64_t p = 4 * q;
    int8_t* row = rows + p * depth;
    int32x4_t sums01 = vdupq_n_s32(0), sums23 = vdupq_n_s32(0);
    for (int64_t ib = 0; ib < in_blocks; ++ib) {
      // In NC8HW8, block ib of pixel p starts at (ib * P + p) * 8, so the 32 bytes from there are
      // that block's lanes for four consecutive pixels.
      const uint8_t* at = src + (ib * P + p) * 8;
      // XOR 0x80 turns a byte u into the int8 value u - 128.
      const int8x16_t a01 = vreinterpretq_s8_u8(veorq_u8(vld1q_u8(at), flip));
      const int8x16_t a23 = vreinterpretq_s8_u8(veorq_u8(vld1q_u8(at + 16), flip));
      vst1_s8(row + 8 * ib, vget_low_s8(a01));
      vst1_s8(row + depth + 8 * ib, vget_high_s8(a01));
      vst1_s8(row + 2 * depth + 8 * ib, vget_low_s8(a23));
      vst1_s8(row + 3 * depth + 8 * ib, vget_high_s8(a23));
      // vpaddlq_s8 makes 16-bit pair sums and vpadalq_s16 folds them into four 32-bit lanes, two
      // per pixel; the vpaddq_s32 below adds each pair into one lane per pixel.
      sums01 = vpadalq_s16(sums01, vpaddlq_s8(a01));
      sums23 = vpadalq_s16(sums23, vpaddlq_s8(a23));
    }
    // The four pixels' sums, times (128 - zw) wrapping in 32 bits.
    vst1q_s32(c.pixel_terms + p, vmulq_n_s32(vpaddq_s32(sums01, sums23), zw_term));
  }
  for (int64_t p = 4 * quads; p < P; ++p) {
    int8_t* row = rows + p * depth;
    int32_t sum = 0;
    for (int64_t ib = 0; ib < in_blocks; ++ib) {
      recenterUInt8(src + (ib * P + p) * 8, row + 8 * ib, 8);
      for (int i = 0; i < 8; ++i) sum += row[8 * ib + i];
    }
    // The product is taken in 64 bits and wrapped, so it matches the 32-bit wrapping multiply of
    // the quad loop.
    c.pixel_terms[p] = wrapToInt32(int64_t{zw_term} * sum);
  }
}

}  // namespace

TileRequantParams tileRequantParams(const UInt8Requant& q) {
  // Each zero point goes in as its low byte; the shift is negated through int64; the last field is
  // zero.
  return {static_cast<int16_t>(q.weight_zero_point & 0xFF), static_cast<int16_t>(q.input_zero_point & 0xFF),
          q.multiplier, static_cast<int32_t>(-static_cast<int64_t>(q.shift)), static_cast<int16_t>(q.output_zero_point),
          0};
}

size_t conv1x1UInt8GemmScratchBytes(int64_t in_blocks, int64_t pixels) {
  // 16 bytes per GEMM step for each pixel, the same row depth the kernels read.
  return static_cast<size_t>(gemmSteps(in_blocks) * 16 * pixels);
}

size_t conv1x1UInt8TileScratchBytes(int64_t in_blocks, int threads) {
  // 64 bytes (8 pixels by 8 lanes) per input block, for each thread.
  return static_cast<size_t>(in_blocks * 64 * threads);
}

void gemmRowUInt8(const int8_t* row, uint8_t* dst, const Conv1x1UInt8& c, const UInt8Requant& q) {
  GemmRow* gemm = c.dot ? gemmUInt8SdotForNC8HW8_1x8 : gemmUInt8ForNC8HW8_1x8;
  const int64_t steps = gemmSteps(c.in_blocks);
  int64_t sum = 0;
  // This is the row's byte sum over its whole depth, where the zero tail adds nothing; it plays
  // the part that pixel_terms plays in the GEMM path.
  for (int64_t k = 0; k < 16 * steps; ++k) sum += row[k];
  // corr = (128 - zw) * sum + z1_mla_z2, wrapped to 32 bits, and it is the same for every output
  // block.
  const int32_t corr = wrapToInt32(int64_t{128 - q.weight_zero_point} * sum + c.z1_mla_z2);
  // With a single row, threads divide the output blocks.
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(c.out_blocks, c.threads)));
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int64_t ob = 0; ob < c.out_blocks; ++ob) {
    // Each output block takes steps * 128 bytes of weights (8 outputs of 16 * steps bytes) and 8
    // bytes of output.
    gemm(16 * steps, &row, c.gemm_weights + ob * steps * 128, dst + ob * 8, q.output_zero_point, q.multiplier, q.shift,
         c.terms + 8 * ob, corr);
  }
}

void conv1x1UInt8ForNC8HW8Trans(const uint8_t* src, uint8_t* dst, const Conv1x1UInt8& c, const UInt8Requant& q) {
  NOLK_LOGD("conv1x1UInt8ForNC8HW8Trans NC8HW8 GEMM forward num_of_threads_ %d", c.threads);
  GemmRow* gemm1 = c.dot ? gemmUInt8SdotForNC8HW8_1x8 : gemmUInt8ForNC8HW8_1x8;
  GemmPair* gemm2 = c.dot ? gemmUInt8SdotForNC8HW8_2x8 : gemmUInt8ForNC8HW8_2x8;
  const int64_t steps = gemmSteps(c.in_blocks), depth = 16 * steps, P = c.pixels, T = c.threads;
  auto* rows = static_cast<int8_t*>(c.scratch);
  // The rows must be complete before the parallel loop, since any thread may read any pixel's row.
  recenterRows(src, rows, depth, c, q.weight_zero_point);
  // Threads split output blocks when there are no more than two pixels per thread or when output
  // channels outnumber pixels; otherwise they split pixels. For example, T = 4 and P = 6 gives 6
  // <= 8, so blocks are split.
  const bool split_blocks = P <= 2 * T || c.out_channels > P;
  // Pairs need more than 2 * T pixels, whether blocks or pixels are split.
  const bool pairs = P > 2 * T;
  const int64_t workers = std::max<int64_t>(1, std::min(split_blocks ? c.out_blocks : P, T));
  // Everything the block loops pass is held in locals: each kernel call could write any memory, so
  // fields of c and q would be reloaded around every call.
  const int32_t zo = q.output_zero_point, multiplier = q.multiplier, shift = q.shift, z1_mla_z2 = c.z1_mla_z2;
  const int8_t* const weights = c.gemm_weights;
  const int32_t* const terms = c.terms;
  const int32_t* const pixel_terms = c.pixel_terms;
  const int64_t weight_step = steps * 128, dst_step = P * 8;
#pragma omp parallel for num_threads(static_cast<int>(workers)) schedule(static)
  for (int64_t t = 0; t < workers; ++t) {
    // Each thread takes its own chunk of blocks or of pixels, and all of the other.
    const Range blocks = split_blocks ? chunkOf(c.out_blocks, workers, t) : Range{0, c.out_blocks};
    const Range pixels = split_blocks ? Range{0, P} : chunkOf(P, workers, t);
    int64_t p = pixels.begin;
    if (pairs) {
      // Pairs run while two pixels remain; an odd range ends with one single-row call in the loop
      // below.
      for (; p + 1 < pixels.end; p += 2) {
        const int8_t* const row_ptrs[2] = {rows + p * depth, rows + (p + 1) * depth};
        const int32_t corr0 = wrapToInt32(int64_t{pixel_terms[p]} + z1_mla_z2);
        const int32_t corr1 = wrapToInt32(int64_t{pixel_terms[p + 1]} + z1_mla_z2);
        const int8_t* w = weights + blocks.begin * weight_step;
        uint8_t* out = dst + blocks.begin * dst_step + p * 8;
        // The blocks variant is taken only with dot products and at least two blocks; otherwise
        // each block gets its own pair call.
        if (c.dot && blocks.end - blocks.begin > 1) {
          // One call takes the pair through every block of the range, set up once.
          gemmUInt8SdotForNC8HW8_2x8Blocks(depth, row_ptrs, w, out, zo, multiplier, shift, terms + 8 * blocks.begin,
                                           corr0, corr1, blocks.end - blocks.begin, dst_step);
          continue;
        }
        for (int64_t ob = blocks.begin; ob < blocks.end; ++ob, w += weight_step, out += dst_step) {
          gemm2(depth, row_ptrs, w, out, zo, multiplier, shift, terms + 8 * ob, corr0, corr1);
        }
      }
    }
    for (; p < pixels.end; ++p) {
      const int8_t* const row = rows + p * depth;
      // The per-pixel correction is that pixel's (128 - zw) term plus z1_mla_z2, wrapped to 32
      // bits.
      const int32_t corr = wrapToInt32(int64_t{pixel_terms[p]} + z1_mla_z2);
      const int8_t* w = weights + blocks.begin * weight_step;
      uint8_t* out = dst + blocks.begin * dst_step + p * 8;
      for (int64_t ob = blocks.begin; ob < blocks.end; ++ob, w += weight_step, out += dst_step) {
        gemm1(depth, &row, w, out, zo, multiplier, shift, terms + 8 * ob, corr);
      }
    }
  }
}

void conv1x1UInt8ForNC8HW8Tile8x8(const uint8_t* src, uint8_t* dst, const Conv1x1UInt8& c, const UInt8Requant& q) {
  NOLK_LOGD("conv1x1UInt8ForNC8HW8Tile8x8 NC8HW8 GEMM forward num_of_threads_ %d", c.threads);
  // The tile depth is 8 bytes per input block, with no rounding up to GEMM steps.
  const int64_t P = c.pixels, T = std::max(1, c.threads), depth = 8 * c.in_blocks;
  const TileRequantParams params = tileRequantParams(q);
  // Many pixels: each thread a chunk of pixels over every block; otherwise each thread its own blocks
  // over every pixel.
  const bool split_pixels = P > 128 * T && P > c.out_blocks;
  const int64_t workers = split_pixels ? T : std::max<int64_t>(1, std::min(c.out_blocks, T));
  auto* scratch = static_cast<uint8_t*>(c.scratch);
#pragma omp parallel for num_threads(static_cast<int>(workers)) schedule(static)
  for (int64_t t = 0; t < workers; ++t) {
    const Range pixels = split_pixels ? chunkOf(P, workers, t) : Range{0, P};
    const Range blocks = split_pixels ? Range{0, c.out_blocks} : chunkOf(c.out_blocks, workers, t);
    // Each thread writes only its own in_blocks * 64 bytes, as sized by
    // conv1x1UInt8TileScratchBytes.
    uint8_t* tile = scratch + t * c.in_blocks * 64;
    int64_t p = pixels.begin;
    for (; p + 8 <= pixels.end; p += 8) {
      // Gathers the tile: for each input block, the 64 contiguous bytes of 8 consecutive pixels.
      for (int64_t ib = 0; ib < c.in_blocks; ++ib) std::copy_n(src + (ib * P + p) * 8, 64, tile + ib * 64);
      for (int64_t ob = blocks.begin; ob < blocks.end; ++ob) {
        gemmUInt8ForNC8HW8Tile8x8(8, 8, depth, tile, c.raw_weights + ob * c.in_blocks * 64, dst + (ob * P + p) * 8, 8,
                                  c.bias + 8 * ob, &params);
      }
    }
    if (split_pixels && p < pixels.end) NOLK_LOGD("remainNum : %d ", static_cast<int>(pixels.end - p));
    // The last pixels of the range, fewer than a tile: the same sums, one pixel at a time.
    for (; p < pixels.end; ++p) {
      for (int64_t ob = blocks.begin; ob < blocks.end; ++ob) {
        const uint8_t* w = c.raw_weights + ob * c.in_blocks * 64;
        for (int o = 0; o < 8; ++o) {
          int64_t acc = 0;
          for (int64_t ib = 0; ib < c.in_blocks; ++ib) {
            for (int i = 0; i < 8; ++i) {
              // The raw weight layout puts input lane i, output lane o at ib * 64 + 8 * i + o.
              // Padding entries equal zw and so add nothing.
              acc += (int64_t{src[(ib * P + p) * 8 + i]} - q.input_zero_point) *
                     (int64_t{w[ib * 64 + 8 * i + o]} - q.weight_zero_point);
            }
          }
          const int64_t ch = 8 * ob + o;
          // The 64-bit sum is wrapped to 32 bits before the bias and requantisation.
          dst[(ob * P + p) * 8 + o] =
              requantizeToUInt8(wrapToInt32(acc), c.bias[ch], q.multiplier, q.shift, q.output_zero_point);
        }
      }
    }
  }
}

}  // namespace nolkllm
