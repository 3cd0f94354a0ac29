// The console table, followed by a summary that sets each memory-streaming run against the memory bound,
// the best copy bandwidth measured at the start of the same run, and shows the four-row kernels' gains.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nolkbench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Copy bandwidth in bytes per second by thread count.
  RatioReporter(std::map<int, double> memcpy_bandwidth, OutputOptions options)
      : ConsoleReporter(options), memcpy_(std::move(memcpy_bandwidth)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;
  // A benchmark reported an error.
  bool failed() const { return failed_; }

 private:
  struct Row {
    std::string name;
    double gb_per_s = 0, gop_per_s = 0, gain = 0;  // 0: not measured
  };
  std::map<int, double> memcpy_;
  std::vector<Row> rows_;
  bool failed_ = false;
};

}  // namespace nolkbench
