// 4-bit linear kernels. The matrix-vector product (one token, the decode step) bounds decoding speed:
// bytes/s counts the 4-bit weights and their fp16 scales (0.5625 bytes per weight) and is to be compared
// with the machine's memory bandwidth. The prompt benchmarks set the 4-row kernel against the same rows
// run one by one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

namespace {

// T rows of K inputs against N channels of random 4-bit weights (any layout: the bytes are random).
struct Problem {
  int T, K, N;
  std::vector<float> x, bias, out;
  std::vector<__fp16> x16, bias16, out16, w_scales, q_scales;
  std::vector<uint8_t> w;
  std::vector<int8_t> q;

  Problem(int t, int k, int n)
      : T(t), K(k), N(n), x(static_cast<size_t>(t) * k), bias(n), out(static_cast<size_t>(t) * n),
        x16(x.size()), bias16(n), out16(out.size()), w_scales(static_cast<size_t>(n) * k / 32),
        q_scales(static_cast<size_t>(t) * k / 32), w(static_cast<size_t>(n) * k / 2), q(x.size()) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> f(-1.f, 1.f);
    for (size_t i = 0; i < x.size(); ++i) x16[i] = static_cast<__fp16>(x[i] = f(rng));
    for (uint8_t& v : w) v = static_cast<uint8_t>(rng());
    for (__fp16& s : w_scales) s = static_cast<__fp16>(0.01f * (1.f + f(rng)));
  }
};

void setCounters(benchmark::State& state, const Problem& p) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p.K * p.N * 9 / 16);
  state.counters["GOP/s"] =
      benchmark::Counter(2.0 * p.T * p.K * p.N * state.iterations(), benchmark::Counter::kIsRate);
}

// Args: K, N, threads; one token.
template <class Kernel>
void gemv(benchmark::State& state, Kernel kernel, bool needs_fp16 = false) {
  if (needs_fp16 && !nolkllm::cpuHasFp16Arith()) {
    state.SkipWithError("no half-precision arithmetic on this core");
    return;
  }
  Problem p(1, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(2));
  for (auto _ : state) {
    kernel(p, threads);
    benchmark::ClobberMemory();
  }
  setCounters(state, p);
}

void BM_Q4GemvLayout2Fp32(benchmark::State& state) {
  gemv(state, [](Problem& p, int threads) {
    nolkllm::linearQ4Layout2RowsFp32(p.x.data(), 1, p.K, p.N, p.w.data(), p.w_scales.data(), p.bias.data(),
                                     p.q.data(), p.q_scales.data(), p.out.data(), threads);
  });
}

void BM_Q4GemvLayout0Fp32(benchmark::State& state) {
  gemv(state, [](Problem& p, int threads) {
    nolkllm::linearQ4Layout0RowsFp32(p.x.data(), 1, p.K, p.N, p.w.data(), p.w_scales.data(), p.bias.data(),
                                     p.q.data(), p.q_scales.data(), p.out.data(), threads);
  });
}

void BM_Q4GemvLayout2Fp16(benchmark::State& state) {
  gemv(state, [](Problem& p, int threads) {
    nolkllm::linearQ4Layout2RowsFp16(p.x16.data(), 1, p.K, p.N, p.w.data(), p.w_scales.data(), p.bias16.data(),
                                     p.q.data(), p.q_scales.data(), p.out16.data(), threads);
  }, true);
}

void BM_Q4GemvQuadFp16(benchmark::State& state) {
  gemv(state, [](Problem& p, int threads) {
    nolkllm::linearQ4QuadFp16(p.x16.data(), 1, p.K, p.N, p.w.data(), p.w_scales.data(), p.bias16.data(),
                              p.out16.data(), threads);
  }, true);
}

// Args: T, threads; a 2048 x 2048 layer, rows quantised once outside the loop.
template <bool kFourRowBlocks>
void BM_Q4PromptLayout2Fp32(benchmark::State& state) {
  Problem p(static_cast<int>(state.range(0)), 2048, 2048);
  const int threads = static_cast<int>(state.range(1));
  nolkllm::quantizeRowsInt8Fp32(p.x.data(), 0, p.T, p.K, nolkllm::Int8BlockOrder::kNatural, p.q.data(),
                                p.q_scales.data(), threads);
  const int step = kFourRowBlocks ? 4 : 1;
  for (auto _ : state) {
    for (int t = 0; t < p.T; t += step) {
      nolkllm::linearQ4Layout2Fp32(p.q.data(), p.q_scales.data(), t, step, p.K, p.N, p.w.data(), p.w_scales.data(),
                                   p.bias.data(), p.out.data(), threads);
    }
    benchmark::ClobberMemory();
  }
  setCounters(state, p);
}

// Hidden and feed-forward sizes of 1B- and 7B-class decoders, on 1, 2 and 4 threads.
void gemvSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"K", "N", "threads"});
  for (auto kn : {std::pair<int, int>{2048, 2048}, {2048, 5632}, {5632, 2048}, {4096, 4096}, {4096, 11008},
                  {11008, 4096}}) {
    for (int threads : {1, 2, 4}) b->Args({kn.first, kn.second, threads});
  }
  b->UseRealTime();
}

void promptSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"T", "threads"});
  for (int T : {4, 16, 64}) {
    for (int threads : {1, 4}) b->Args({T, threads});
  }
  b->UseRealTime();
}

BENCHMARK(BM_Q4GemvLayout2Fp32)->Apply(gemvSizes);
BENCHMARK(BM_Q4GemvLayout0Fp32)->Apply(gemvSizes);
BENCHMARK(BM_Q4GemvLayout2Fp16)->Apply(gemvSizes);
BENCHMARK(BM_Q4GemvQuadFp16)->Apply(gemvSizes);
BENCHMARK_TEMPLATE(BM_Q4PromptLayout2Fp32, true)->Name("BM_Q4PromptLayout2Fp32/FourRowBlocks")->Apply(promptSizes);
BENCHMARK_TEMPLATE(BM_Q4PromptLayout2Fp32, false)->Name("BM_Q4PromptLayout2Fp32/SingleRows")->Apply(promptSizes);

}  // namespace

BENCHMARK_MAIN();
