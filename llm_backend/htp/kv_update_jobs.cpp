/*
 * Copies one layer's new keys or values from a graph's packed output into the L-row decode
 * windows, one head at a time. The prefill kernels first copy the source layer into a temporary
 * vector. They then fill each window with zeros, except its last t rows, which take the valid
 * rows. The decode kernels either slide each window left by P rows and append the new rows, or,
 * with zero_copy, write the P rows at an offset of pos rows (values) or pos elements (keys)
 * without moving anything already there.
 */
#include "llm_backend/htp/kv_update_jobs.h"

#include <cstring>
#include <vector>

namespace qel {

namespace {

// Bytes of one head holding `rows` rows of d elements, computed in int64_t: with d=128, rows=4096
// and elem=2 the result is 1 MiB, and the multiplication cannot wrap in 32 bits.
int64_t head_block(const kv_job_shape& s, int32_t rows) { return int64_t{s.d} * rows * s.elem; }

}  // namespace

void prefill_values_to_window(const uint8_t* src, uint8_t* dst, const kv_job_shape& s, int32_t t, int32_t skip) {
  const int64_t row = int64_t{s.d} * s.elem;
  // The copy covers all H heads of P rows, so each call allocates the whole layer's outputs once.
  const std::vector<uint8_t> layer(src, src + head_block(s, s.P) * s.H);
  for (int32_t h = 0; h < s.H; ++h) {
    uint8_t* window = dst + h * head_block(s, s.L);
    // Zeroes the leading L-t rows. For example, with L=8 and t=3, rows 0..4 become zero and rows
    // 5..7 take source rows skip..skip+2.
    std::memset(window, 0, static_cast<size_t>((s.L - t) * row));
    std::memcpy(window + (s.L - t) * row, layer.data() + h * head_block(s, s.P) + skip * row,
                static_cast<size_t>(t * row));
  }
}

void prefill_keys_to_window(const uint8_t* src, uint8_t* dst, const kv_job_shape& s, int32_t t, int32_t skip) {
  const int64_t e = s.elem;
  const std::vector<uint8_t> layer(src, src + head_block(s, s.P) * s.H);
  for (int32_t h = 0; h < s.H; ++h) {
    const uint8_t* in = layer.data() + h * head_block(s, s.P);
    uint8_t* window = dst + h * head_block(s, s.L);
    for (int32_t c = 0; c < s.d; ++c) {
      // Each channel is its own run of L positions, so it gets its own zero prefix and a tail of t
      // positions. Source channel c starts at c*P elements, shifted by skip.
      uint8_t* channel = window + int64_t{c} * s.L * e;
      std::memset(channel, 0, static_cast<size_t>((s.L - t) * e));
      std::memcpy(channel + (s.L - t) * e, in + (int64_t{c} * s.P + skip) * e, static_cast<size_t>(t * e));
    }
  }
}

void decode_values_to_window(const uint8_t* src, uint8_t* dst, const kv_job_shape& s, bool zero_copy, int32_t pos) {
  const int64_t row = int64_t{s.d} * s.elem;
  const int32_t N = s.P;
  for (int32_t h = 0; h < s.H; ++h) {
    const uint8_t* in = src + h * head_block(s, N);
    if (zero_copy) {
      std::memcpy(dst + pos * row + h * head_block(s, s.L) + (s.L - N) * row, in, static_cast<size_t>(N * row));
    } else {
      uint8_t* window = dst + h * head_block(s, s.L);
      // memmove is needed because the ranges overlap: rows N..L-1 move to rows 0..L-N-1, which
      // drops the oldest N rows.
      std::memmove(window, window + N * row, static_cast<size_t>((s.L - N) * row));
      std::memcpy(window + (s.L - N) * row, in, static_cast<size_t>(N * row));
    }
  }
}

void decode_keys_to_window(const uint8_t* src, uint8_t* dst, const kv_job_shape& s, bool zero_copy, int32_t pos) {
  const int64_t e = s.elem;
  const int32_t N = s.P;
  for (int32_t h = 0; h < s.H; ++h) {
    const uint8_t* in = src + h * head_block(s, N);
    // With zero_copy, the keys' base moves forward by pos elements, one position per step along
    // every channel row, and no existing data is moved.
    uint8_t* window = dst + (zero_copy ? pos * e : 0) + h * head_block(s, s.L);
    for (int32_t c = 0; c < s.d; ++c) {
      uint8_t* channel = window + int64_t{c} * s.L * e;
      if (!zero_copy) std::memmove(channel, channel + N * e, static_cast<size_t>((s.L - N) * e));
      std::memcpy(channel + (s.L - N) * e, in + int64_t{c} * N * e, static_cast<size_t>(N * e));
    }
  }
}

}  // namespace qel
