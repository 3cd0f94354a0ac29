// Classic operators for tests, registered with the CPU runtime under op types that have no operator of
// their own, and built by the runtime's classic create like any other: 3 adds the first value of its
// weight, 5 doubles (through scratch memory from the intermediate buffer), 6 fails its forward, 9 doubles
// but refuses, once its output is sized, an input wider than 4 columns.
// They compute element by element over the whole block layout, so they serve every data format.
#pragma once

#include <string>
#include <vector>

namespace classictest {

constexpr int kAddWeightOp = 3;
constexpr int kDoubleOp = 5;
constexpr int kFailOp = 6;
constexpr int kNarrowOp = 9;

struct OpCounts {
  int resizes = 0;
  int planned_resizes = 0;  // resizes while the intermediate buffer was planning
  int destroyed = 0;
  std::vector<std::string> forwards;
};

OpCounts& opCounts();
// Registers the four creators (once per process).
void registerTestOperators();

}  // namespace classictest
