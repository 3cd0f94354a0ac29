// Attention of one layer at a decode step, as the decoder's operators run it on one new row: scores
// against the key cache (single-row QK), the causal fill (MaskInf), softmax through the exp table, and
// the weighted sum of the value cache (single-row QKV). bytes/s counts the two caches, which every step
// reads once per layer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/llm_kernels/kernel_bench.h"
#include "inference/core/llm/llm_weights_format.h"
#include "inference/runtime/cpu/arm/llm_fp16/batch_matmul_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp16/eltwise_fp16.h"
#include "inference/runtime/cpu/arm/llm_fp16/softmax_fp16.h"
#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_fp32_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/eltwise_fp32.h"
#include "inference/runtime/cpu/arm/llm_fp32/softmax_fp32.h"
#include "tests/support/llm_fixture/llm_tables.h"

namespace nolkbench {
namespace {

constexpr int kHeads = 32, kHeadSize = 128;

const void* expTable() { return nolktest::llmTableBlock().data() + nolkllm::llm_weights::kTableExpF16Offset; }

// One query row and caches of L positions, [L][H][D] as the cache operators hold them.
template <typename T>
struct Attention {
  int L;
  std::vector<T> q, keys, values, scores, probs, out;
  explicit Attention(int l)
      : L(l), q(kHeads * kHeadSize), keys(static_cast<size_t>(l) * kHeads * kHeadSize), values(keys.size()),
        scores(static_cast<size_t>(kHeads) * l), probs(scores.size()), out(q.size()) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> f(-1.f, 1.f);
    for (std::vector<T>* v : {&q, &keys, &values}) {
      for (T& x : *v) x = static_cast<T>(f(rng));
    }
  }
};

const float kScale = 1.0f / std::sqrt(static_cast<float>(kHeadSize));

void stepFp32(Attention<float>& a, int threads) {
  const int stride = kHeads * kHeadSize;
  nolkllm::attentionScoresSingleRowFp32(a.q.data(), a.keys.data(), stride, kHeads, a.L, kHeadSize, kScale,
                                        a.scores.data(), threads);
  nolkllm::maskFutureFp32(a.scores.data(), kHeads, 1, a.L, a.L - 1, -INFINITY, threads);
  nolkllm::softmaxRowsFp32(a.scores.data(), a.probs.data(), kHeads, a.L, expTable(), threads);
  nolkllm::attentionValuesSingleRowFp32(a.probs.data(), a.values.data(), stride, kHeads, a.L, kHeadSize,
                                        a.out.data(), threads);
}

void stepFp16(Attention<__fp16>& a, int threads) {
  const int stride = kHeads * kHeadSize;
  nolkllm::attentionScoresSingleRowFp16(a.q.data(), a.keys.data(), stride, kHeads, a.L, kHeadSize, kScale,
                                        a.scores.data(), threads);
  nolkllm::maskFutureFp16(a.scores.data(), kHeads, 1, a.L, a.L - 1, -INFINITY, threads);
  nolkllm::softmaxRowsFp16(a.scores.data(), a.probs.data(), kHeads, a.L, expTable(), threads);
  nolkllm::attentionValuesSingleRowFp16(a.probs.data(), a.values.data(), stride, kHeads, a.L, kHeadSize,
                                        a.out.data(), threads);
}

// Args: L (cached positions including this step's), threads.
template <typename T>
void attention(benchmark::State& state, void (*step)(Attention<T>&, int)) {
  Attention<T> a(static_cast<int>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    step(a, threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * a.keys.size() * sizeof(T)));
}

}  // namespace

void registerAttentionBenchmarks(const KernelBenchOptions& options) {
  const std::vector<int> lengths = options.smoke ? std::vector<int>{128} : std::vector<int>{128, 512, 2048};
  const std::vector<int> thread_counts = options.smoke ? std::vector<int>{1} : std::vector<int>{1, 4};
  std::vector<benchmark::internal::Benchmark*> benchmarks{
      benchmark::RegisterBenchmark("BM_AttentionStepFp32", attention<float>, stepFp32)};
  if (options.fp16) {
    benchmarks.push_back(benchmark::RegisterBenchmark("BM_AttentionStepFp16", attention<__fp16>, stepFp16));
  }
  for (auto* b : benchmarks) {
    b->ArgNames({"L", "threads"})->UseRealTime();
    for (int L : lengths) {
      for (int threads : thread_counts) b->Args({L, threads});
    }
  }
}

}  // namespace nolkbench
