/*
 * Implements the mask, RoPE and int4 helpers on raw 2-byte elements. Two local converters turn
 * floats into fp16 bits or saturated int16 bits for the RoPE table. The *_1b functions only
 * forward to the general ones with the fixed geometry. The int4 path picks a vector or a scalar
 * kernel once per process.
 */
#include "llm_backend/apu/apu_tensor_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "llm_backend/apu/apu_int4_dequant.h"

namespace qel {
namespace {

// Values per int4 block; a row of n values has n / 32 whole blocks, and any remainder is not
// written.
constexpr int kInt4Block = 32;

template <typename To, typename From>
To bit_cast(From from) {
  static_assert(sizeof(To) == sizeof(From), "sizes differ");
  To to;
  std::memcpy(&to, &from, sizeof(to));
  return to;
}

// Rounds through the half type and returns its raw bits.
uint16_t to_fp16_bits(float v) { return bit_cast<uint16_t>(static_cast<half>(v)); }

// v / q rounded half away from zero and saturated, with q the float nearest to 1/32767.
uint16_t to_int16_bits(float v) {
  const float q = bit_cast<float>(uint32_t{0x38000100});
  const float r = std::round(v / q);
  // Clamps to the int16 range, so inputs at or beyond about ±1.0 give the end values instead of
  // overflowing the cast.
  const float c = std::min(32767.0f, std::max(-32768.0f, r));
  // Going through int16_t keeps the two's-complement bits; for example, -1 becomes 0xFFFF.
  return static_cast<uint16_t>(static_cast<int16_t>(c));
}

}  // namespace

void fill_mask(int type, uint16_t* mask, int count) {
  // A count of zero or less leaves the mask untouched.
  if (count > 0) std::fill_n(mask, count, masked_value(type));
}

void init_causal_mask(int type, uint16_t* mask, int count, int cache_len, int chunk) {
  fill_mask(type, mask, count);
  const int width = cache_len + chunk;
  // With cache_len 4 and chunk 2 (width 6), row 0 opens column 4 and row 1 opens columns 4 and 5;
  // count must cover chunk * width elements.
  for (int i = 0; i < chunk; ++i) std::fill_n(mask + i * width + cache_len, i + 1, uint16_t{0});
}

void unmask_cached_positions(int type, uint16_t* mask, int n_cached, int n_valid, int cache_len, int chunk) {
  // Counts beyond the geometry would write outside the mask; keep them inside it.
  n_cached = std::min(std::max(n_cached, 0), cache_len);
  n_valid = std::min(std::max(n_valid, 0), chunk);
  const int width = cache_len + chunk;
  const uint16_t masked = masked_value(type);
  // With cache_len 1024 and n_cached 3, columns 1021 to 1023 open in every row.
  for (int i = 0; i < chunk; ++i) std::fill_n(mask + i * width + cache_len - n_cached, n_cached, uint16_t{0});
  for (int i = n_valid; i < chunk; ++i) {
    uint16_t* row = mask + i * width;
    // fp16 re-masks only the chunk columns 0..i of a padding row and leaves its cache columns
    // open; int16 masks the whole row.
    if (type == 1) {
      std::fill_n(row + cache_len, i + 1, masked);
    } else {
      std::fill_n(row, width, masked);
    }
  }
}

void unmask_cached_positions_row(int type, uint16_t* row, int n, int cache_len) {
  if (n <= 0) return;
  // The clamp keeps the start at or after the row's first element; for example, n 3 with cache_len
  // 1024 opens columns 1022 to 1024.
  n = std::min(n, cache_len + 1);
  std::fill_n(row + cache_len + 1 - n, n, uint16_t{0});
}

void init_causal_mask_1b(int type, uint16_t* mask, int count) {
  init_causal_mask(type, mask, count, kCacheLen1b, kChunk1b);
}

void unmask_cached_positions_1b(int type, uint16_t* mask, int n_cached, int n_valid) {
  unmask_cached_positions(type, mask, n_cached, n_valid, kCacheLen1b, kChunk1b);
}

void unmask_cached_positions_row_1b(int type, uint16_t* row, int n) {
  unmask_cached_positions_row(type, row, n, kCacheLen1b);
}

void build_rope_table(int type, uint16_t* table, size_t rows, size_t d, float scale) {
  if (rows == 0 || d < 2) return;
  // A scale other than 1 raises the base; for example, d 128 and scale 2 give (20000)^(128/126).
  const float base = scale == 1.0f ? 10000.0f
                                   : powf(scale * 10000.0f, static_cast<float>(d) / static_cast<float>(d - 2));
  const size_t half_d = d / 2;
  for (size_t p = 0; p < rows; ++p) {
    uint16_t* cos_block = table + p * 2 * d;
    uint16_t* sin_block = cos_block + d;
    for (size_t k = 0; k < half_d; ++k) {
      // f = base^(2k/d), so k 0 gives theta = p, and higher k turn more slowly.
      const float f = powf(base, static_cast<float>(2 * k) / static_cast<float>(d));
      const float theta = static_cast<float>(p) / f;
      float s, c;
      sincosf(theta, &s, &c);
      const uint16_t cb = type == 1 ? to_fp16_bits(c) : to_int16_bits(c);
      const uint16_t sb = type == 1 ? to_fp16_bits(s) : to_int16_bits(s);
      // Frequency k is written at both k and half_d + k, so each block of d holds the d/2 values
      // twice.
      cos_block[k] = cos_block[half_d + k] = cb;
      sin_block[k] = sin_block[half_d + k] = sb;
    }
  }
}

void gather_rope_rows_split(int type, int d, const uint16_t* table, uint16_t* cos_out, uint16_t* sin_out,
                            size_t start, size_t count) {
  if (d <= 0) return;
  const size_t w = static_cast<size_t>(d);
  for (size_t i = 0; i < count; ++i) {
    // Each table position spans 2 * d elements: d cos values, then d sin values.
    const uint16_t* row = table + (start + i) * 2 * w;
    std::memcpy(cos_out + i * w, row, w * sizeof(uint16_t));
    std::memcpy(sin_out + i * w, row + w, w * sizeof(uint16_t));
  }
}

void gather_rope_rows(int type, int d, const uint16_t* table, uint16_t* out, size_t start, size_t count) {
  if (d <= 0) return;
  // The sin rows go after the count * d cos elements, so out must hold 2 * count * d elements.
  gather_rope_rows_split(type, d, table, out, out + count * static_cast<size_t>(d), start, count);
}

void dequant_int4_embedding_row(int type, const uint8_t* packed, const half* scales, uint16_t* out, int n,
                                float factor) {
  const int blocks = n / kInt4Block;
  if (blocks <= 0) return;
  // The CPU feature test runs on the first call only; later calls reuse its answer.
  static const bool vector = cpu_has_fp16_arith();
  if (vector) {
    dequant_int4_blocks_asimdhp(type, packed, scales, out, blocks, factor);
  } else {
    dequant_int4_blocks_scalar(type, packed, scales, out, blocks, factor);
  }
}

void dequant_int4_rows(int type, const uint8_t* packed, const half* scales, uint16_t* out, int n) {
  // The constant's bits are taken as a float.
  dequant_int4_embedding_row(type, packed, scales, out, n, bit_cast<float>(kInt4RowsFactorBits));
}

}  // namespace qel
