/*
 * Prints the shape list that count_instructions.sh reads. As a console reporter, it also collects
 * the rate counter of each timed benchmark matching a shape, then prints a closing table of rates
 * beside each shape's floor and target.
 */
#include "bench/classic_kernels/kernel_summary.h"

#include <cstdio>

namespace nolkbench {

namespace {

void printValue(double value, const char* format) {
  // A value of zero or below means none was given, and it prints as a dash in the same 8-wide
  // column.
  if (value > 0) {
    std::printf(format, value);
  } else {
    std::printf(" %8s", "-");
  }
}

}  // namespace

void printShapes(const std::vector<ShapeInfo>& shapes) {
  for (const ShapeInfo& s : shapes) {
    std::printf("%s %s %.4f %.4f %s\n", s.name.c_str(), s.unit, s.floor, s.target,
                s.kernel.empty() ? "-" : s.kernel.c_str());
  }
}

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // failed_ is latched: once any run reports an error, it stays true.
    failed_ = failed_ || run.error_occurred;
    if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
    const std::string name = run.benchmark_name();
    for (const ShapeInfo& s : shapes_) {
      const auto it = run.counters.find(s.unit);
      // A row needs an exact name match and a counter named by the shape's unit, such as "GFLOP".
      // Each matching iteration run adds its own row.
      if (s.name != name || it == run.counters.end()) continue;
      // The row points into shapes_, which is never changed after construction, so the pointer
      // stays valid until Finalize prints it.
      rows_.push_back({&s, it->second.value});
    }
  }
}

void SummaryReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::printf("\n%-44s %9s %8s %8s   (floor, target: instructions per multiply-add; count_instructions.sh)\n",
              "kernel or layer", "G(FL)OP/s", "floor", "target");
  for (const Row& row : rows_) {
    std::printf("%-44s %9.3f", row.shape->name.c_str(), row.rate);
    printValue(row.shape->floor, " %8.4f");
    printValue(row.shape->target, " %8.4f");
    std::printf(" %s/s\n", row.shape->unit);
  }
}

}  // namespace nolkbench
