// The row loop and the block store of both float leaves' int8 activation quantisation, which differ only
// in how they scale and round one block. Unnamed namespace as in int8_block_sums_neon.h: each unit
// compiles its own copy for its own instruction set.
#pragma once

#include <arm_neon.h>

#include <algorithm>
#include <cstdint>

#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

namespace nolkllm {
namespace {

// Stores a quantised block, q0..q15 in lo and q16..q31 in hi, in the given byte order.
inline void storeInt8Block(int8x16_t lo, int8x16_t hi, Int8BlockOrder order, int8_t* q) {
  if (order == Int8BlockOrder::kEvensThenOdds) {
    const int8x16_t evens = vuzp1q_s8(lo, hi);
    hi = vuzp2q_s8(lo, hi);
    lo = evens;
  }
  vst1q_s8(q, lo);
  vst1q_s8(q + 16, hi);
}

// Rows first_row..first_row+rows-1 of x (row stride K), each whole block of 32 through
// block(x, order, q), which writes the block's bytes and returns its fp16 scale. Parallel over rows with
// min(rows, threads) threads.
template <class T, class Block>
void quantizeRowsFrame(const T* x, int first_row, int rows, int K, Int8BlockOrder order, int8_t* q, __fp16* scales,
                       int threads, Block block) {
  constexpr int kBlock = 32;
  const int blocks = K / kBlock;
  const int n = std::max(1, std::min(rows, threads));
#pragma omp parallel for num_threads(n) schedule(static)
  for (int i = 0; i < rows; ++i) {
    const long t = first_row + i;
    for (int b = 0; b < blocks; ++b) {
      scales[t * blocks + b] = block(x + t * K + b * kBlock, order, q + t * K + b * kBlock);
    }
  }
}

}  // namespace
}  // namespace nolkllm
