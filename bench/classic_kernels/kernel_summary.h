// The summary after the timed runs: each kernel's or layer's GFLOP/s or GOP/s beside its floor and
// target in instructions per multiply-add (the count itself comes from count_instructions.sh, as only
// the emulator or a hardware counter can give it).
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace nolkbench {

struct ShapeInfo {
  std::string name;
  const char* unit;  // "GFLOP" or "GOP"
  double floor;      // instructions per multiply-add of the NEON floor (0: none given)
  double target;     // instructions per multiply-add to reach (0: none)
  std::string kernel = "";  // a layer's main kernel shape ("-": none)
};

// One line per shape: name, unit, floor, target, main kernel; what count_instructions.sh reads.
void printShapes(const std::vector<ShapeInfo>& shapes);

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::vector<ShapeInfo> shapes) : shapes_(std::move(shapes)) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;
  bool failed() const { return failed_; }

 private:
  struct Row {
    const ShapeInfo* shape;
    double rate;  // GFLOP/s or GOP/s
  };
  std::vector<ShapeInfo> shapes_;
  std::vector<Row> rows_;
  bool failed_ = false;
};

}  // namespace nolkbench
