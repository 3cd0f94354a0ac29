// The q4_0 block loop of both float leaves' row dequantisation, which differ only in how they scale the
// codes. Unnamed namespace as in int8_block_sums_neon.h: each unit compiles its own copy for its own
// instruction set.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "base/utils/unaligned.h"

namespace nolkllm {
namespace {

// One q4_0 row of `width` values (width / 32 blocks of 16 bytes, one fp16 scale each), the block loop on
// `num_threads` threads. Block b's scale is scaleOf(bits) of its fp16 bits; store16(dst, codes, scale)
// writes 16 values from their codes (nibble - 8).
template <class Out, class ScaleOf, class Store16>
void dequantizeQ4Frame(const uint8_t* blocks, const uint16_t* scales, Out* out, int width, int num_threads,
                       ScaleOf scaleOf, Store16 store16) {
  const int count = width / 32;
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int b = 0; b < count; ++b) {
    const uint8x16_t q = vld1q_u8(blocks + 16 * b);
    // Byte j holds value 2j in its low nibble and 2j + 1 in its high one.
    const uint8x16x2_t pairs = vzipq_u8(vandq_u8(q, vdupq_n_u8(15)), vshrq_n_u8(q, 4));
    const auto scale = scaleOf(loadUnaligned(scales + b));
    Out* dst = out + 32 * b;
    for (int half = 0; half < 2; ++half) {
      store16(dst + 16 * half, vsubq_s8(vreinterpretq_s8_u8(pairs.val[half]), vdupq_n_s8(8)), scale);
    }
  }
}

}  // namespace
}  // namespace nolkllm
