// 4-bit fp32 kernels on the 8-bit dot-product instructions.
#include "inference/runtime/cpu/arm/asm/linear_q4_layout0_kernel.h"
#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_sdot.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_isa.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_tiles.h"

namespace nolkllm {
namespace q4fp32 {

void layout2Dot(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                const uint8_t* w, const __fp16* w_scales, const float* bias, float* out, int threads) {
  layout2<SdotProduct, Fp32Tile>(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
}

void layout0Dot(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                const __fp16* w_scales, const float* bias, float* out, int threads) {
  // layout0Frame<SdotProduct, Fp32Accumulator> with the channel walk in assembly, eight channels a call
  // (they share the row's loads) and the last quad of an odd count alone.
  const Layout0Row row(q, q_scales, t, K);
  const long row_bytes = K / 2;
  const long blocks = row.blocks;
  const int32_t* const offsets = reinterpret_cast<const int32_t*>(row.offsets.data());
  float* const yt = out + static_cast<long>(t) * N;
  const int octets = N / 8;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < octets; ++i) {
    linearQ4Layout0Sdot8Fp32(yt + 8 * i, bias + 8 * i, w + 8 * i * row_bytes, w_scales + 8 * i * blocks, row_bytes,
                             blocks, row.q, row.scales, offsets);
  }
  if (N % 8 >= 4) {
    const long c = 8L * octets;
    linearQ4Layout0Sdot4Fp32(yt + c, bias + c, w + c * row_bytes, w_scales + c * blocks, row_bytes, blocks, row.q,
                             row.scales, offsets);
  }
}

}  // namespace q4fp32
}  // namespace nolkllm
