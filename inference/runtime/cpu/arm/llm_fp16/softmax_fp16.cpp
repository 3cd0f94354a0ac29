/*
 * Computes softmax over fp16 rows with an exp lookup table. The row maximum is found, each
 * difference from it selects a table entry by its 16-bit pattern, and the entries are scaled by
 * the fp16 reciprocal of their fp16 sum. softmaxRowsFrame spreads the rows and calls softmaxRow
 * for each.
 */
#include "inference/runtime/cpu/arm/llm_fp16/softmax_fp16.h"

#include <arm_fp16.h>
#include <arm_neon.h>

#include <cmath>
#include <cstring>

#include "inference/runtime/cpu/arm/llm_fp32/softmax_rows_frame.h"

namespace nolkllm {
namespace {

void softmaxRow(const __fp16* x, __fp16* y, int n, const unsigned char* table) {
  const float16_t neg_inf = static_cast<float16_t>(-INFINITY);
  float16_t m = neg_inf;
  // The maximum is taken over multiples of 8 by vector and over the rest by scalar. For n = 21:
  // body = 16, and the tail loop covers 5 values.
  const int body = n & ~7;
  if (body > 0) {
    float16x8_t vm = vdupq_n_f16(neg_inf);
    for (int k = 0; k < body; k += 8) vm = vmaxq_f16(vm, vld1q_f16(reinterpret_cast<const float16_t*>(x + k)));
    m = vmaxvq_f16(vm);
  }
  float16_t tail = neg_inf;
  for (int k = body; k < n; ++k) tail = vmaxh_f16(tail, x[k]);
  m = vmaxh_f16(m, tail);
  float16_t sum = 0;
  for (int k = 0; k < n; ++k) {
    const float16_t d = vsubh_f16(x[k], m);
    uint16_t bits;
    std::memcpy(&bits, &d, 2);
    float16_t e;
    // The 16-bit pattern times two is the byte offset of the entry, so the table spans 65,536
    // two-byte entries.
    std::memcpy(&e, table + 2u * bits, 2);  // the table sits at any alignment
    y[k] = e;
    sum = vaddh_f16(sum, e);
  }
  // One fp16 division per row; after it, every output is multiplied by the reciprocal.
  const float16_t inv = vdivh_f16(static_cast<float16_t>(1.0f), sum);
  auto* out = reinterpret_cast<float16_t*>(y);
  int k = 0;
  // Sixteen values per step. For n = 21: one step, then five scalar multiplies.
  for (; k + 16 <= n; k += 16) {
    vst1q_f16(out + k, vmulq_n_f16(vld1q_f16(out + k), inv));
    vst1q_f16(out + k + 8, vmulq_n_f16(vld1q_f16(out + k + 8), inv));
  }
  for (; k < n; ++k) out[k] = vmulh_f16(out[k], inv);
}

}  // namespace

void softmaxRowsFp16(const __fp16* x, __fp16* y, int64_t rows, int length, const void* exp_table, int threads) {
  softmaxRowsFrame(x, y, rows, length, exp_table, threads,
                   [](const __fp16* a, __fp16* b, int n, const unsigned char* table) { softmaxRow(a, b, n, table); });
}

}  // namespace nolkllm
