// The classic road's fp32 micro-kernels: GFLOP/s per kernel and size.
//
//   nolk_classic_kernels_bench [--smoke] [Google Benchmark flags]
//   nolk_classic_kernels_bench --repeat <shape> <times>
// --smoke runs each kernel once at one size (the CI check that they still run). --repeat calls one
// shape's kernel <times> times without timing and prints its multiply-adds per call, for
// count_instructions.sh, which counts instructions as the difference of two repeat counts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/classic_kernels/fp32_kernel_problems.h"

namespace {

void runShape(benchmark::State& state, const nolkbench::Fp32Shape& shape) {
  nolkbench::Fp32Problem problem(shape);
  for (auto _ : state) {
    problem.run();
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP"] = benchmark::Counter(2.0 * static_cast<double>(problem.macs()) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

int repeat(const char* name, const char* times_text) {
  const long times = std::strtol(times_text, nullptr, 10);
  for (const nolkbench::Fp32Shape& shape : nolkbench::fp32Shapes()) {
    if (shape.name != name) continue;
    nolkbench::Fp32Problem problem(shape);
    for (long i = 0; i < times; ++i) problem.run();
    std::printf("macs_per_call %lld\n", static_cast<long long>(problem.macs()));
    return 0;
  }
  std::fprintf(stderr, "unknown shape %s\n", name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--repeat") == 0) return repeat(argv[2], argv[3]);
  bool smoke = false;
  std::vector<char*> args;
  std::string min_time = "--benchmark_min_time=0.000001";  // one iteration each
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
      args.push_back(&min_time[0]);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  for (const nolkbench::Fp32Shape& shape : nolkbench::fp32Shapes()) {
    if (smoke && !shape.smoke) continue;
    benchmark::RegisterBenchmark(shape.name.c_str(), runShape, shape);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
