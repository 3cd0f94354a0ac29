// The 4-bit kernels of the fp32 linear layer in each instruction set; linear_fp32_kernels.h dispatches
// between them at run time. Arguments as in linearQ4Layout2Fp32 / linearQ4Layout0Fp32.
#pragma once

#include <cstdint>

namespace nolkllm {
namespace q4fp32 {

// Plain NEON (every AArch64 core).
void layout2Neon(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                 const uint8_t* w, const __fp16* w_scales, const float* bias, float* out, int threads);
void layout0Neon(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const float* bias, float* out, int threads);

// 8-bit dot-product instructions (SDOT) and half-precision arithmetic; only on cores that report both.
void layout2Dot(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                const uint8_t* w, const __fp16* w_scales, const float* bias, float* out, int threads);
void layout0Dot(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                const __fp16* w_scales, const float* bias, float* out, int threads);

}  // namespace q4fp32
}  // namespace nolkllm
