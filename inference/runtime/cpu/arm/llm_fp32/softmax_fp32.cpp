/*
 * Computes a row-wise fp32 softmax from an fp16 exponential table. Each row's maximum is found
 * with NEON over whole groups of four and with scalar code over the tail. Every shifted value is
 * then rounded to fp16, its bit pattern indexes the table, and the entries are summed and scaled
 * by the reciprocal of their sum.
 */
#include "inference/runtime/cpu/arm/llm_fp32/softmax_fp32.h"

#include <arm_neon.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "inference/runtime/cpu/arm/llm_fp32/softmax_rows_frame.h"

namespace nolkllm {
namespace {

// The table sits in the weights file at any alignment.
inline float lookupExp(const unsigned char* table, float d) {
  const __fp16 h = static_cast<__fp16>(d);  // round to nearest even
  uint16_t bits;
  // The fp16 bit pattern is taken with memcpy, which gives a table index from 0 to 65535.
  std::memcpy(&bits, &h, 2);
  __fp16 e;
  std::memcpy(&e, table + 2u * bits, 2);
  return static_cast<float>(e);
}

void softmaxRow(const float* x, float* y, int n, const unsigned char* table) {
  float m = -FLT_MAX;
  // The length is rounded down to a multiple of four: n = 10 gives body 8 and a two-element tail.
  const int body = n & ~3;
  if (body > 0) {
    float32x4_t vm = vdupq_n_f32(-FLT_MAX);
    for (int k = 0; k < body; k += 4) vm = vmaxq_f32(vm, vld1q_f32(x + k));
    m = vmaxvq_f32(vm);
  }
  float tail = -INFINITY;
  // The tail starts at -INFINITY so that an empty tail leaves m unchanged.
  for (int k = body; k < n; ++k) tail = std::fmax(tail, x[k]);
  m = std::fmax(m, tail);
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) {
    y[k] = lookupExp(table, x[k] - m);
    sum += y[k];
  }
  const float inv = 1.0f / sum;
  for (int k = 0; k < n; ++k) y[k] *= inv;
}

}  // namespace

void softmaxRowsFp32(const float* x, float* y, int64_t rows, int length, const void* exp_table, int threads) {
  softmaxRowsFrame(x, y, rows, length, exp_table, threads,
                   [](const float* a, float* b, int n, const unsigned char* table) { softmaxRow(a, b, n, table); });
}

}  // namespace nolkllm
