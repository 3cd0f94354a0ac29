// 4-bit fp32 kernels without the dot-product instructions (same exact integer block sums).
#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_neon.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_isa.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_tiles.h"

namespace nolkllm {
namespace q4fp32 {

// The layout-2 kernel, using WideningProduct's widening multiplies and pairwise adds. These yield
// the same exact integer block sums as the dot-product build, combined through Fp32Tile.
void layout2Neon(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                 const uint8_t* w, const __fp16* w_scales, const float* bias, float* out, int threads) {
  layout2<WideningProduct, Fp32Tile>(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
}

// Layout 0 uses the generic layout0Frame with Fp32Accumulator. The dot-product build instead runs
// its channel walk in assembly, eight channels per call.
void layout0Neon(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const float* bias, float* out, int threads) {
  layout0Frame<WideningProduct, Fp32Accumulator>(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
}

}  // namespace q4fp32
}  // namespace nolkllm
