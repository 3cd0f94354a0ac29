// The classic road's micro-kernels and whole convolution layers: GFLOP/s (fp32) or GOP/s (int8, uint8)
// per kernel and size, then a summary beside the instruction floor of each.
//
//   nolk_classic_kernels_bench [--smoke] [Google Benchmark flags]
//   nolk_classic_kernels_bench --repeat <shape> <times>
//   nolk_classic_kernels_bench --list
// --smoke runs each kernel once at one size (the CI check that they still run). --repeat calls one
// shape's kernel or layer <times> times without timing and prints its multiply-adds per call, for
// count_instructions.sh, which counts instructions as the difference of two repeat counts. --list
// prints every shape with its floor and target in instructions per multiply-add.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/classic_kernels/conv_layer_problems.h"
#include "bench/classic_kernels/fp32_kernel_problems.h"
#include "bench/classic_kernels/int8_kernel_problems.h"
#include "bench/classic_kernels/kernel_summary.h"

namespace {

using nolkbench::ShapeInfo;

void runTimes(nolkbench::Fp32Problem& problem, long times) {
  for (long i = 0; i < times; ++i) problem.run();
}
template <class Problem>
void runTimes(Problem& problem, long times) {
  problem.run(times);
}

// counter: "GFLOP" or "GOP", two operations per multiply-add.
template <typename Problem, typename Shape>
void runShape(benchmark::State& state, const Shape& shape, const char* counter) {
  Problem problem(shape);
  for (auto _ : state) {
    runTimes(problem, 1);
    benchmark::ClobberMemory();
  }
  state.counters[counter] = benchmark::Counter(2.0 * static_cast<double>(problem.macs()) * 1e-9,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

const char* counterOf(const nolkbench::Fp32Shape&) { return "GFLOP"; }
const char* counterOf(const nolkbench::Int8Shape&) { return "GOP"; }
const char* counterOf(const nolkbench::LayerShape& s) {
  return s.fp32() ? "GFLOP" : "GOP";
}

// Every shape of the three families, with what the summary shows beside it.
std::vector<ShapeInfo> allShapes() {
  std::vector<ShapeInfo> all;
  for (const nolkbench::Fp32Shape& s : nolkbench::fp32Shapes()) all.push_back({s.name, counterOf(s), 0.25, s.target});
  for (const nolkbench::Int8Shape& s : nolkbench::int8Shapes()) {
    all.push_back({s.name, counterOf(s), s.dot ? 0.0625 : 0.0, s.target});
  }
  for (const nolkbench::LayerShape& s : nolkbench::layerShapes()) {
    all.push_back({s.name, counterOf(s), s.fp32() ? 0.25 : (s.dot ? 0.0625 : 0.0), s.target, s.main_kernel});
  }
  return all;
}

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
      repeatShape<nolkbench::Int8Problem>(nolkbench::int8Shapes(), name, times) ||
      repeatShape<nolkbench::LayerProblem>(nolkbench::layerShapes(), name, times)) {
    return 0;
  }
  std::fprintf(stderr, "unknown shape %s\n", name);
  return 2;
}

template <typename Problem, typename Shape>
void registerShapes(const std::vector<Shape>& shapes, bool smoke) {
  for (const Shape& shape : shapes) {
    if (smoke && !shape.smoke) continue;
    benchmark::RegisterBenchmark(shape.name.c_str(), runShape<Problem, Shape>, shape, counterOf(shape));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--repeat") == 0) return repeat(argv[2], argv[3]);
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    nolkbench::printShapes(allShapes());
    return 0;
  }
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
  registerShapes<nolkbench::Fp32Problem>(nolkbench::fp32Shapes(), smoke);
  registerShapes<nolkbench::Int8Problem>(nolkbench::int8Shapes(), smoke);
  registerShapes<nolkbench::LayerProblem>(nolkbench::layerShapes(), smoke);
  nolkbench::SummaryReporter reporter(allShapes());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
