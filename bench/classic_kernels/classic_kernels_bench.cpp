// The classic road's micro-kernels: GFLOP/s (fp32) or GOP/s (int8, uint8) per kernel and size.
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
#include "bench/classic_kernels/int8_kernel_problems.h"

namespace {

// counter: "GFLOP" or "GOP", two operations per multiply-add.
template <typename Problem, typename Shape>
void runShape(benchmark::State& state, const Shape& shape, const char* counter) {
  Problem problem(shape);
  for (auto _ : state) {
    problem.run();
    benchmark::ClobberMemory();
  }
  state.counters[counter] = benchmark::Counter(2.0 * static_cast<double>(problem.macs()) * 1e-9,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

void runTimes(nolkbench::Fp32Problem& problem, long times) {
  for (long i = 0; i < times; ++i) problem.run();
}
void runTimes(nolkbench::Int8Problem& problem, long times) { problem.run(times); }

// Runs the named shape of `shapes` `times` times; false when it is not among them.
template <typename Problem, typename Shape>
bool repeatShape(const std::vector<Shape>& shapes, const char* name, long times) {
  for (const Shape& shape : shapes) {
    if (shape.name != name) continue;
    Problem problem(shape);
    runTimes(problem, times);
    std::printf("macs_per_call %lld\n", static_cast<long long>(problem.macs()));
    return true;
  }
  return false;
}

int repeat(const char* name, const char* times_text) {
  const long times = std::strtol(times_text, nullptr, 10);
  if (repeatShape<nolkbench::Fp32Problem>(nolkbench::fp32Shapes(), name, times) ||
      repeatShape<nolkbench::Int8Problem>(nolkbench::int8Shapes(), name, times)) {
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
    benchmark::RegisterBenchmark(shape.name.c_str(), runShape<nolkbench::Fp32Problem, nolkbench::Fp32Shape>, shape,
                                 "GFLOP");
  }
  for (const nolkbench::Int8Shape& shape : nolkbench::int8Shapes()) {
    if (smoke && !shape.smoke) continue;
    benchmark::RegisterBenchmark(shape.name.c_str(), runShape<nolkbench::Int8Problem, nolkbench::Int8Shape>, shape,
                                 "GOP");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
