// The row walks of both float leaves' 4-bit linear layer: the activation rows quantised, then the layout's
// kernel over them. Unnamed namespace as in int8_block_sums_neon.h: each unit compiles its own copy for its
// own instruction set.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

namespace nolkllm {
namespace {

// Layout 2 over all `rows` rows: quantised in natural order, then layout2(first row, rows) on whole quads
// and on the remaining rows.
template <class T, class Quantize, class Layout2>
void layout2RowsFrame(const T* x, int rows, int K, int8_t* q, __fp16* q_scales, int threads, Quantize quantize,
                      Layout2 layout2) {
  quantize(x, 0, rows, K, Int8BlockOrder::kNatural, q, q_scales, threads);
  const int t4 = rows / 4 * 4;
  for (int t = 0; t < t4; t += 4) layout2(t, 4);
  if (t4 < rows) layout2(t4, rows - t4);
}

// Layout 0 computes only the last row, quantised evens-then-odds on the calling thread: layout0(row).
template <class T, class Quantize, class Layout0>
void layout0RowsFrame(const T* x, int rows, int K, int8_t* q, __fp16* q_scales, Quantize quantize, Layout0 layout0) {
  if (rows < 1) return;
  quantize(x, rows - 1, 1, K, Int8BlockOrder::kEvensThenOdds, q, q_scales, 1);
  layout0(rows - 1);
}

}  // namespace
}  // namespace nolkllm
