// The LLM kernel benchmarks: measures the copy bandwidth, registers the benchmarks, runs them and prints
// the summary of ratios.
//
//   nolk_llm_kernels_bench [--smoke] [Google Benchmark flags]
// --smoke runs every benchmark once at its smallest size (the CI check that they still run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "bench/llm_kernels/kernel_bench.h"
#include "bench/llm_kernels/memory_bandwidth.h"
#include "bench/llm_kernels/ratio_reporter.h"

namespace nolkbench {

size_t streamBytes(const KernelBenchOptions& options) { return (options.smoke ? 8u : 64u) << 20; }

}  // namespace nolkbench

int main(int argc, char** argv) {
  nolkbench::KernelBenchOptions options;
  options.fp16 = nolkllm::cpuHasFp16Arith();
  std::vector<char*> args;
  std::string min_time = "--benchmark_min_time=0.000001";  // one iteration each
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      options.smoke = true;
      args.push_back(&min_time[0]);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  std::map<int, double> bandwidth;
  for (int threads : {1, 2, 4}) {
    bandwidth[threads] = nolkbench::memcpyBytesPerSecond(threads, nolkbench::streamBytes(options), 5);
    benchmark::AddCustomContext("memcpy_GB/s_" + std::to_string(threads) + "_threads",
                                std::to_string(bandwidth[threads] / 1e9));
  }
  benchmark::AddCustomContext("dot_product", nolkllm::cpuHasDotProd() ? "yes" : "no (plain NEON int8 kernels)");
  benchmark::AddCustomContext("fp16_arithmetic", options.fp16 ? "yes" : "no (fp16 paths skipped)");

  nolkbench::registerLinearBenchmarks(options);
  nolkbench::registerAttentionBenchmarks(options);
  nolkbench::RatioReporter reporter(bandwidth, isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                                      : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
