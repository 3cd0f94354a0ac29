// 4-bit matrix-vector product of the fp32 linear layer (one token, the decode step): quantisation of the
// row plus the layout-2 single-row kernel, and the layout-0 kernel. Bytes/s counts the 4-bit weights and
// their fp16 scales (0.5625 bytes per weight), the traffic that bounds decoding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

namespace {

struct Gemv {
  int K, N;
  std::vector<float> x, bias, out;
  std::vector<uint8_t> w;
  std::vector<__fp16> w_scales, q_scales;
  std::vector<int8_t> q;

  Gemv(int k, int n) : K(k), N(n), x(k), bias(n), out(n), w(static_cast<size_t>(n) * k / 2),
                       w_scales(static_cast<size_t>(n) * k / 32), q_scales(k / 32), q(k) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> f(-1.f, 1.f);
    for (float& v : x) v = f(rng);
    for (uint8_t& v : w) v = static_cast<uint8_t>(rng());
    for (__fp16& s : w_scales) s = static_cast<__fp16>(0.01f * (1.f + f(rng)));
  }
};

void setCounters(benchmark::State& state, const Gemv& g) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g.K * g.N * 9 / 16);
  state.counters["GOP/s"] = benchmark::Counter(2.0 * g.K * g.N * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Q4GemvLayout2(benchmark::State& state) {
  Gemv g(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(2));
  for (auto _ : state) {
    nolkllm::linearQ4Layout2RowsFp32(g.x.data(), 1, g.K, g.N, g.w.data(), g.w_scales.data(), g.bias.data(),
                                     g.q.data(), g.q_scales.data(), g.out.data(), threads);
    benchmark::DoNotOptimize(g.out.data());
  }
  setCounters(state, g);
}

void BM_Q4GemvLayout0(benchmark::State& state) {
  Gemv g(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(2));
  for (auto _ : state) {
    nolkllm::linearQ4Layout0RowsFp32(g.x.data(), 1, g.K, g.N, g.w.data(), g.w_scales.data(), g.bias.data(),
                                     g.q.data(), g.q_scales.data(), g.out.data(), threads);
    benchmark::DoNotOptimize(g.out.data());
  }
  setCounters(state, g);
}

// Hidden and feed-forward sizes of 1B- and 7B-class decoders, on 1, 2 and 4 threads.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"K", "N", "threads"});
  for (auto kn : {std::pair<int, int>{2048, 2048}, {2048, 5632}, {5632, 2048}, {4096, 4096}, {4096, 11008},
                  {11008, 4096}}) {
    for (int threads : {1, 2, 4}) b->Args({kn.first, kn.second, threads});
  }
  b->UseRealTime();
}

BENCHMARK(BM_Q4GemvLayout2)->Apply(sizes);
BENCHMARK(BM_Q4GemvLayout0)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
