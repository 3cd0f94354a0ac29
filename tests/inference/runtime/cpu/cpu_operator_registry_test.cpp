// The creators the engine registers at load, probed over every op type a lite or LLM layer can name
// (0..255): exactly the classic table and the LLM operators, nothing missing and nothing extra. This
// binary registers no creators of its own.
#include <gtest/gtest.h>

#include <set>

#include "inference/runtime/cpu/cpu_runtime.h"

namespace {

// Classic lite union types with a CPU creator.
const std::set<int> kClassicTypes = {1,  2,  4,  7,  10, 11, 12, 13,  14,  15,  18,  20,  22,  25,  26,
                                     27, 28, 29, 35, 43, 56, 72, 74,  77,  82,  95,  96,  97,  98,  99,
                                     100, 101, 102, 103, 104, 106, 107, 108, 109, 110, 111, 112, 113, 114, 116};
// LLM op types with a CPU creator.
const std::set<int> kLLMTypes = {1, 11, 13, 14, 20, 26, 29, 35, 82, 95, 96, 118, 119, 120, 121, 122};

std::set<int> registered(nolkllm::CPURuntime::Creator* (*lookup)(int)) {
  std::set<int> types;
  for (int type = 0; type <= 255; ++type) {
    if (lookup(type) != nullptr) types.insert(type);
  }
  return types;
}

TEST(OperatorRegistry, HoldsExactlyTheClassicAndLLMOperators) {
  ASSERT_EQ(kClassicTypes.size(), 45u);
  ASSERT_EQ(kLLMTypes.size(), 16u);
  EXPECT_EQ(registered(nolkllm::getCPUOperatorCreator), kClassicTypes);
  EXPECT_EQ(registered(nolkllm::getCPULLMOperatorCreator), kLLMTypes);
}

}  // namespace
