/*
 * Builds, once per layer, the reordered weight copies the int8 kernels read and the bias with the
 * input zero point folded in. Each function reads the model's 64-byte blocks and returns a fresh
 * vector.
 */
#include "inference/runtime/cpu/arm/int8/conv_int8_weights.h"

namespace nolkllm {

std::vector<int8_t> packOutputMajorTaps(const int8_t* weights, const Int8ConvShape& s) {
  const int64_t taps = s.out_blocks * s.in_blocks * s.taps;
  std::vector<int8_t> packed(static_cast<size_t>(taps * 64));
  for (int64_t t = 0; t < taps; ++t) {
    for (int i = 0; i < 8; ++i) {
      // For example i = 2, o = 5 moves source byte 21 to packed byte 42.
      for (int o = 0; o < 8; ++o) packed[t * 64 + 8 * o + i] = weights[t * 64 + 8 * i + o];
    }
  }
  return packed;
}

// Rounds the depth up to whole steps: 3 blocks give 24 positions, so (24 + 15) / 16 = 2 steps, the
// second half used.
int64_t gemmSteps(int64_t in_blocks) { return (8 * in_blocks + 15) / 16; }

std::vector<int8_t> packGemmSteps(const int8_t* weights, const Int8ConvShape& s) {
  const int64_t steps = gemmSteps(s.in_blocks);
  // The zero fill keeps positions past the real depth at 0, so they add nothing to a sum.
  std::vector<int8_t> packed(static_cast<size_t>(s.out_blocks * steps * 128), 0);
  for (int64_t ob = 0; ob < s.out_blocks; ++ob) {
    for (int64_t k = 0; k < 8 * s.in_blocks; ++k) {
      for (int o = 0; o < 8; ++o) {
        // Position k is input block k / 8, channel k % 8; for example k = 19 reads block 2,
        // channel 3 and lands in step 1 at 16o + 3.
        packed[(ob * steps + k / 16) * 128 + 16 * o + k % 16] = weights[(ob * s.in_blocks + k / 8) * 64 + 8 * (k % 8) + o];
      }
    }
  }
  return packed;
}

std::vector<int8_t> packDotTile(const int8_t* weights, const Int8ConvShape& s) {
  const int64_t blocks = s.out_blocks * s.in_blocks * s.taps;
  std::vector<int8_t> packed(static_cast<size_t>(blocks * 64));
  for (int64_t b = 0; b < blocks; ++b) {
    for (int i = 0; i < 8; ++i) {
      for (int o = 0; o < 8; ++o) {
        // For example i = 5, o = 2 falls in group 2 at byte 32 + 8 + 1 = 41.
        const int group = (i / 4) * 2 + o / 4;
        packed[b * 64 + group * 16 + (o % 4) * 4 + i % 4] = weights[b * 64 + 8 * i + o];
      }
    }
  }
  return packed;
}

std::vector<int32_t> foldInputZeroPoint(const int8_t* weights, const Int8ConvShape& s, const int32_t* bias,
                                        int32_t input_zero_point) {
  std::vector<int32_t> folded(static_cast<size_t>(8 * s.out_blocks));
  const int64_t per_block = s.in_blocks * s.taps;
  for (int64_t ob = 0; ob < s.out_blocks; ++ob) {
    for (int o = 0; o < 8; ++o) {
      int64_t sum = 0;
      for (int64_t t = 0; t < per_block; ++t) {
        for (int i = 0; i < 8; ++i) sum += weights[(ob * per_block + t) * 64 + 8 * i + o];
      }
      // The product is taken in int64 and both operands are cast to uint32, so the subtraction
      // wraps modulo 2^32 instead of overflowing a signed int.
      const uint32_t term = static_cast<uint32_t>(static_cast<int64_t>(input_zero_point) * sum);
      folded[8 * ob + o] = static_cast<int32_t>(static_cast<uint32_t>(bias[8 * ob + o]) - term);
    }
  }
  return folded;
}

}  // namespace nolkllm
