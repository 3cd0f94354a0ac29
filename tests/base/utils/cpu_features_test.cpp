#include "base/utils/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The suite runs on qemu's default core (both extensions) and on a Cortex-A53 model (neither).
TEST(CpuFeatures, MatchTheEmulatedCore) {
  const char* cpu = std::getenv("QEMU_CPU");
  const bool a53 = cpu != nullptr && std::string(cpu) == "cortex-a53";
  EXPECT_EQ(nolkllm::cpuHasDotProd(), !a53);
  EXPECT_EQ(nolkllm::cpuHasFp16Arith(), !a53);
}

}  // namespace
