/*
 * Extends the console reporter. Each batch of runs is printed as usual and its throughput counters
 * are gathered into rows. Finalize then prints the memcpy bandwidths, takes the largest as the
 * bound, and writes one table row per run.
 */
#include "bench/llm_kernels/ratio_reporter.h"

#include <algorithm>
#include <cstdio>

namespace nolkbench {
namespace {

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
  const auto it = run.counters.find(name);
  // A missing counter reads as 0, which the table prints as a dash.
  return it == run.counters.end() ? 0.0 : it->second.value;
}

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // Sticky: once any run reports an error, failed() stays true.
    failed_ = failed_ || run.error_occurred;
    // Aggregate runs are skipped, so only per-iteration runs become rows.
    if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
    Row row{run.benchmark_name()};
    row.gb_per_s = counter(run, "bytes_per_second") / 1e9;
    row.gop_per_s = counter(run, "GOP/s") / 1e9;
    row.gain = counter(run, "gain");
    rows_.push_back(row);
  }
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::FILE* out = stdout;
  double bound = 0;
  std::fprintf(out, "\nmemcpy, bytes read + written:");
  for (const auto& [threads, bytes_per_s] : memcpy_) {
    std::fprintf(out, "  %d threads %.2f GB/s", threads, bytes_per_s / 1e9);
    bound = std::max(bound, bytes_per_s);
  }
  std::fprintf(out, "\nmemory bound (the best of these): %.2f GB/s\n", bound / 1e9);
  std::fprintf(out, "%-64s %9s %9s %9s %7s\n", "benchmark", "GB/s", "GOP/s", "of bound", "gain");
  auto field = [out](double value, const char* format, int width) {
    if (value > 0) {
      std::fprintf(out, format, value);
    } else {
      std::fprintf(out, " %*s", width, "-");
    }
  };
  for (const Row& row : rows_) {
    std::fprintf(out, "%-64s", row.name.c_str());
    field(row.gb_per_s, " %9.3f", 9);
    field(row.gop_per_s, " %9.3f", 9);
    // Share of the bound in percent. For example, 12 GB/s against a 40 GB/s bound prints 30.0%.
    // With no memcpy figures the bound is 0 and a dash is printed.
    field(bound > 0 ? row.gb_per_s * 1e9 / bound * 100 : 0, " %8.1f%%", 9);
    field(row.gain, " %6.2fx", 7);
    std::fprintf(out, "\n");
  }
}

}  // namespace nolkbench
