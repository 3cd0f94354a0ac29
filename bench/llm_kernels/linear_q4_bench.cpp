// 4-bit linear kernels, through the entry points the linear layer's leaves call.
//
// The matrix-vector product (one token, the decode step) bounds decoding speed: bytes/s counts the 4-bit
// weights and their fp16 scales (0.5625 bytes per weight) and the summary sets it against the copy
// bandwidth. Each call reads another copy of the weights, so that they come from memory as in decoding.
// The prompt benchmarks time the four-row kernel over T quantised rows and report its gain over the
// single-row kernel run T times on the same rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/llm_kernels/kernel_bench.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

namespace nolkbench {
namespace {

// T rows of K inputs against N channels of random 4-bit weights (any layout: the bytes are random), held
// in `copies` copies that the calls take in turn.
struct Problem {
  int T, K, N;
  size_t copies;
  std::vector<float> x, bias, out;
  std::vector<__fp16> x16, bias16, out16, w_scales, q_scales;
  std::vector<uint8_t> w;
  std::vector<int8_t> q;

  Problem(int t, int k, int n, size_t stream_bytes)
      : T(t), K(k), N(n), copies(std::max<size_t>(1, stream_bytes / weightBytes(k, n))),
        x(static_cast<size_t>(t) * k), bias(n), out(static_cast<size_t>(t) * n), x16(x.size()), bias16(n),
        out16(out.size()), w_scales(copies * n * (k / 32)), q_scales(static_cast<size_t>(t) * k / 32),
        w(copies * n * (k / 2)), q(x.size()) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> f(-1.f, 1.f);
    for (size_t i = 0; i < x.size(); ++i) x16[i] = static_cast<__fp16>(x[i] = f(rng));
    const size_t plane = static_cast<size_t>(n) * (k / 2), scales = static_cast<size_t>(n) * (k / 32);
    for (size_t i = 0; i < plane; ++i) w[i] = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < scales; ++i) w_scales[i] = static_cast<__fp16>(0.01f * (1.f + f(rng)));
    for (size_t c = 1; c < copies; ++c) {
      std::memcpy(&w[c * plane], w.data(), plane);
      std::memcpy(&w_scales[c * scales], w_scales.data(), scales * sizeof(__fp16));
    }
  }

  static size_t weightBytes(int k, int n) { return static_cast<size_t>(k) * n * 9 / 16; }
  const uint8_t* weights(size_t copy) const { return &w[copy % copies * N * (K / 2)]; }
  const __fp16* scales(size_t copy) const { return &w_scales[copy % copies * N * (K / 32)]; }
};

void setCounters(benchmark::State& state, const Problem& p) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Problem::weightBytes(p.K, p.N)));
  state.counters["GOP/s"] =
      benchmark::Counter(2.0 * p.T * p.K * p.N * state.iterations(), benchmark::Counter::kIsRate);
}

// One call of a linear path on all T rows of the problem, weights copy `copy`.
using LinearCall = void (*)(Problem& p, size_t copy, int threads);

void gemvLayout2Fp32(Problem& p, size_t copy, int threads) {
  nolkllm::linearQ4Layout2RowsFp32(p.x.data(), p.T, p.K, p.N, p.weights(copy), p.scales(copy), p.bias.data(),
                                   p.q.data(), p.q_scales.data(), p.out.data(), threads);
}

void gemvLayout0Fp32(Problem& p, size_t copy, int threads) {
  nolkllm::linearQ4Layout0RowsFp32(p.x.data(), p.T, p.K, p.N, p.weights(copy), p.scales(copy), p.bias.data(),
                                   p.q.data(), p.q_scales.data(), p.out.data(), threads);
}

void gemvLayout2Fp16(Problem& p, size_t copy, int threads) {
  nolkllm::linearQ4Layout2RowsFp16(p.x16.data(), p.T, p.K, p.N, p.weights(copy), p.scales(copy),
                                   p.bias16.data(), p.q.data(), p.q_scales.data(), p.out16.data(), threads);
}

void gemvQuadFp16(Problem& p, size_t copy, int threads) {
  nolkllm::linearQ4QuadFp16(p.x16.data(), p.T, p.K, p.N, p.weights(copy), p.scales(copy), p.bias16.data(),
                            p.out16.data(), threads);
}

// Args: K, N, threads; one token.
void gemv(benchmark::State& state, LinearCall call, size_t stream_bytes) {
  const int threads = static_cast<int>(state.range(2));
  Problem p(1, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), stream_bytes);
  size_t copy = 0;
  for (auto _ : state) {
    call(p, copy++, threads);
    benchmark::ClobberMemory();
  }
  setCounters(state, p);
}

// The prompt paths with activations quantised beforehand: rows [t0, t0 + rows) through the kernel taking
// `rows` (4 or 1) rows at a time.
using RowsCall = void (*)(Problem& p, int t0, int rows, int threads);

void promptLayout2Fp32(Problem& p, int t0, int rows, int threads) {
  nolkllm::linearQ4Layout2Fp32(p.q.data(), p.q_scales.data(), t0, rows, p.K, p.N, p.weights(0), p.scales(0),
                               p.bias.data(), p.out.data(), threads);
}

void promptLayout2Fp16(Problem& p, int t0, int rows, int threads) {
  nolkllm::linearQ4Layout2Fp16(p.q.data(), p.q_scales.data(), t0, rows, p.K, p.N, p.weights(0), p.scales(0),
                               p.bias16.data(), p.out16.data(), threads);
}

// The fp16-activation path chooses its blocks itself: `rows` rows in one call.
void promptQuadFp16(Problem& p, int t0, int rows, int threads) {
  nolkllm::linearQ4QuadFp16(&p.x16[static_cast<size_t>(t0) * p.K], rows, p.K, p.N, p.weights(0), p.scales(0),
                            p.bias16.data(), &p.out16[static_cast<size_t>(t0) * p.N], threads);
}

// All T rows, `step` rows per call; returns the seconds taken.
double promptPass(Problem& p, int step, RowsCall call, int threads) {
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < p.T; t += step) call(p, t, step, threads);
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void quantizeFp32(Problem& p, int threads) {
  nolkllm::quantizeRowsInt8Fp32(p.x.data(), 0, p.T, p.K, nolkllm::Int8BlockOrder::kNatural, p.q.data(),
                                p.q_scales.data(), threads);
}

void quantizeFp16(Problem& p, int threads) {
  nolkllm::quantizeRowsInt8Fp16(p.x16.data(), 0, p.T, p.K, nolkllm::Int8BlockOrder::kNatural, p.q.data(),
                                p.q_scales.data(), threads);
}

// Args: T, threads; a 2048 x 2048 layer, rows quantised once outside the loop. The reported time is the
// four-row pass's; "gain" is the single-row pass's time over it.
void prompt(benchmark::State& state, RowsCall call, void (*quantize)(Problem&, int)) {
  const int threads = static_cast<int>(state.range(1));
  Problem p(static_cast<int>(state.range(0)), 2048, 2048, 0);
  if (quantize != nullptr) quantize(p, threads);
  double four_rows = 0, single_rows = 0;
  for (auto _ : state) {
    const double seconds = promptPass(p, 4, call, threads);
    state.SetIterationTime(seconds);
    four_rows += seconds;
    single_rows += promptPass(p, 1, call, threads);
  }
  state.counters["GOP/s"] =
      benchmark::Counter(2.0 * p.T * p.K * p.N * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["gain"] = single_rows / four_rows;
}

struct Path {
  const char* name;
  bool fp16;
  LinearCall gemv;
  RowsCall prompt;  // null: the path has no multi-row kernel
  void (*quantize)(Problem&, int threads);  // null: the kernel takes the activations as they are
};

const Path kPaths[] = {
    {"Layout2Fp32", false, gemvLayout2Fp32, promptLayout2Fp32, quantizeFp32},
    {"Layout0Fp32", false, gemvLayout0Fp32, nullptr, nullptr},  // computes only the last row of a prompt
    {"Layout2Fp16", true, gemvLayout2Fp16, promptLayout2Fp16, quantizeFp16},
    {"QuadFp16", true, gemvQuadFp16, promptQuadFp16, nullptr},
};

}  // namespace

void registerLinearBenchmarks(const KernelBenchOptions& options) {
  // Hidden and feed-forward sizes of 1B- and 7B-class decoders.
  const std::vector<std::pair<int, int>> all_sizes{{2048, 2048}, {2048, 5632}, {5632, 2048},
                                                   {4096, 4096}, {4096, 11008}, {11008, 4096}};
  const std::vector<std::pair<int, int>> sizes = options.smoke ? decltype(all_sizes){all_sizes[0]} : all_sizes;
  const std::vector<int> gemv_threads = options.smoke ? std::vector<int>{1} : std::vector<int>{1, 2, 4};
  const std::vector<int> prompt_threads = options.smoke ? std::vector<int>{1} : std::vector<int>{1, 4};
  const std::vector<int> prompt_rows = options.smoke ? std::vector<int>{4} : std::vector<int>{4, 16, 64, 256};
  const size_t stream_bytes = streamBytes(options);

  for (const Path& path : kPaths) {
    if (path.fp16 && !options.fp16) continue;
    auto* b = benchmark::RegisterBenchmark((std::string("BM_Q4Gemv") + path.name).c_str(), gemv, path.gemv,
                                           stream_bytes);
    b->ArgNames({"K", "N", "threads"})->UseRealTime();
    for (const auto& [K, N] : sizes) {
      for (int threads : gemv_threads) b->Args({K, N, threads});
    }
  }
  for (const Path& path : kPaths) {
    if ((path.fp16 && !options.fp16) || path.prompt == nullptr) continue;
    auto* b = benchmark::RegisterBenchmark((std::string("BM_Q4Prompt") + path.name).c_str(), prompt, path.prompt,
                                           path.quantize);
    b->ArgNames({"T", "threads"})->UseManualTime();
    for (int T : prompt_rows) {
      for (int threads : prompt_threads) b->Args({T, threads});
    }
  }
}

}  // namespace nolkbench
