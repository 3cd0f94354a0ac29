// Int4 embedding dequantisation, run for every token of every prefill chunk and decode step: the scalar
// kernel against the half-precision vector kernel, over one 128-token chunk of 4096-value rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "llm_backend/apu/apu_int4_dequant.h"

namespace {

constexpr int kTokens = 128, kDim = 4096;

struct Table {
  std::vector<uint8_t> packed = std::vector<uint8_t>(kTokens * kDim / 2);
  std::vector<qel::half> scales = std::vector<qel::half>(kTokens * kDim / 32);
  std::vector<uint16_t> out = std::vector<uint16_t>(kTokens * kDim);
  Table() {
    std::mt19937 rng(7);
    for (uint8_t& b : packed) b = static_cast<uint8_t>(rng());
    for (qel::half& s : scales) s = static_cast<qel::half>(0.001f * (1 + rng() % 100));
  }
};

template <void (*Kernel)(int, const uint8_t*, const qel::half*, uint16_t*, int, float)>
void BM_Dequant(benchmark::State& state) {
  if (Kernel == qel::dequant_int4_blocks_asimdhp && !qel::cpu_has_fp16_arith()) {
    state.SkipWithError("no half-precision arithmetic on this core");
    return;
  }
  Table t;
  const int type = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Kernel(type, t.packed.data(), t.scales.data(), t.out.data(), kTokens * kDim / 32, 84307.62f);
    benchmark::DoNotOptimize(t.out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTokens * kDim);
}

BENCHMARK_TEMPLATE(BM_Dequant, qel::dequant_int4_blocks_scalar)->Arg(1)->Arg(2);
BENCHMARK_TEMPLATE(BM_Dequant, qel::dequant_int4_blocks_asimdhp)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
