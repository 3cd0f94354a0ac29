/*
 * Float-weight linear layer: out[t*N + c] is input row t dotted with weight row c, plus bias c.
 * linearFloat takes token rows four at a time, then one at a time. rows splits the channels into
 * tiles run in parallel, with a serial remainder. tile keeps an NT by NC grid of four-lane
 * accumulators, so each weight load serves NT rows and each input load serves NC channels. Both
 * public overloads share this path, and fp16 weights are widened to float as they load.
 */
#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

#include <arm_neon.h>

#include "base/utils/unaligned.h"

namespace nolkllm {

namespace {

// Weights are used in place and may sit at any address.
inline float32x4_t load4(const float* p) { return loadUnalignedF32x4(p); }
// fp16 weights are widened four at a time here. The scalar tail in tile widens them one by one
// with static_cast.
inline float32x4_t load4(const __fp16* p) { return vcvt_f32_f16(loadUnalignedF16x4(p)); }

// NT rows (row stride K) times NC channels c0..c0+NC-1: out[t*N + c] for each pair.
template <int NT, int NC, class W>
void tile(const float* x, int K, int N, const W* w, const float* bias, int c0, float* out) {
  float32x4_t acc[NT][NC];
  for (int t = 0; t < NT; ++t) {
    for (int c = 0; c < NC; ++c) acc[t][c] = vdupq_n_f32(0.f);
  }
  const W* wc[NC];
  for (int c = 0; c < NC; ++c) wc[c] = w + static_cast<long>(c0 + c) * K;
  // K is rounded down to a multiple of 8. For example, K = 4100 runs 4096 inputs in the vector
  // loop and the last 4 in the scalar tail.
  const int k8 = K / 8 * 8;
  for (int k = 0; k < k8; k += 8) {
    float32x4_t xa[NT], xb[NT];
    for (int t = 0; t < NT; ++t) {
      xa[t] = vld1q_f32(x + static_cast<long>(t) * K + k);
      xb[t] = vld1q_f32(x + static_cast<long>(t) * K + k + 4);
    }
    for (int c = 0; c < NC; ++c) {
      const float32x4_t wa = load4(wc[c] + k);
      const float32x4_t wb = load4(wc[c] + k + 4);
      for (int t = 0; t < NT; ++t) {
        // Multiply and add stay separate, with no fused multiply-add. Switching to vfmaq would
        // change the output bits the header documents.
        acc[t][c] = vaddq_f32(acc[t][c], vmulq_f32(xa[t], wa));
        acc[t][c] = vaddq_f32(acc[t][c], vmulq_f32(xb[t], wb));
      }
    }
  }
  for (int t = 0; t < NT; ++t) {
    const float* xt = x + static_cast<long>(t) * K;
    for (int c = 0; c < NC; ++c) {
      const float32x4_t a = acc[t][c];
      // The lanes are summed in the fixed order ((l0 + l1) + (l2 + l3)) before the tail terms and
      // the bias are added.
      float s = (vgetq_lane_f32(a, 0) + vgetq_lane_f32(a, 1)) + (vgetq_lane_f32(a, 2) + vgetq_lane_f32(a, 3));
      for (int k = k8; k < K; ++k) s += xt[k] * static_cast<float>(loadUnaligned(wc[c] + k));
      out[static_cast<long>(t) * N + c0 + c] = s + loadUnaligned(bias + c0 + c);
    }
  }
}

// Channels [0, N) in tiles of NC, the last channels one at a time.
template <int NT, int NC, class W>
void rows(const float* x, int K, int N, const W* w, const float* bias, float* out, int threads) {
  const int tiles = N / NC;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < tiles; ++i) tile<NT, NC>(x, K, N, w, bias, i * NC, out);
  // Leftover channels run as single-channel tiles on the calling thread after the parallel loop.
  // For example, N = 4102 with NC = 8 gives 512 parallel tiles over channels 0..4095, then
  // channels 4096..4101 one at a time.
  for (int c = tiles * NC; c < N; ++c) tile<NT, 1>(x, K, N, w, bias, c, out);
}

template <class W>
void linearFloat(const float* x, int T, int K, int N, const W* w, const float* bias, float* out,
                 int threads) {
  // For example, T = 6 handles rows 0..3 as one 4-row pass with 4-channel tiles, then rows 4 and 5
  // singly with 8-channel tiles.
  const int t4 = T / 4 * 4;
  for (int t = 0; t < t4; t += 4) {
    rows<4, 4>(x + static_cast<long>(t) * K, K, N, w, bias, out + static_cast<long>(t) * N, threads);
  }
  for (int t = t4; t < T; ++t) {
    rows<1, 8>(x + static_cast<long>(t) * K, K, N, w, bias, out + static_cast<long>(t) * N, threads);
  }
}

}  // namespace

void linearFloatFp32(const float* x, int T, int K, int N, const float* w, const float* bias, float* out,
                     int threads) {
  linearFloat(x, T, K, N, w, bias, out, threads);
}

void linearFloatFp32(const float* x, int T, int K, int N, const __fp16* w, const float* bias, float* out,
                     int threads) {
  linearFloat(x, T, K, N, w, bias, out, threads);
}

}  // namespace nolkllm
