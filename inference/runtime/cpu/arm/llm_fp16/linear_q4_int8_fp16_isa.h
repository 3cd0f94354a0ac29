// The 4-bit x int8 kernels of the fp16 linear layer in each instruction set; linear_fp16_kernels.h
// dispatches between them at run time. Arguments as in linearQ4Layout2Fp16 / linearQ4Layout0Fp16. All
// need half-precision arithmetic.
#pragma once

#include <cstdint>

namespace nolkllm {
namespace q4fp16 {

// Widening multiplies (no dot-product instructions).
void layout2Neon(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads);
void layout0Neon(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads);

// 8-bit dot-product instructions (SDOT); only on cores that report them.
void layout2Dot(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
                const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads);
void layout0Dot(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads);

}  // namespace q4fp16
}  // namespace nolkllm
