// The start-up registrations ask the heap for nothing, whether the library's initialiser makes them or
// a first call does: the processor count reads its file without a FILE, and making them once more is
// a no-op that keeps the first creators.
#include <gtest/gtest.h>

#include <string>

#include "inference/core/netspace.h"
#include "inference/core/runtime.h"
#include "inference/core/startup.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/test_paths.h"

namespace {

TEST(StartUpAlloc, CountingProcessorsAllocatesNothing) {
  const std::string path = nolktest::writeScratchFile("cpuinfo_walk", "processor\t: 0\nprocessor\t: 1\n");
  nolktest::AllocWalk w;
  w.call = "checkCPUCount";
  w.run = [&] { return nolkllm::checkCPUCount(path.c_str()) == 2 ? 0 : 1; };
  w.allocates_nothing = true;
  nolktest::walkAllocations(w);
}

// The library's initialiser made the registrations: a later call makes none (the count it would take
// again is not taken), keeps the creators and allocates nothing.
TEST(StartUpAlloc, StartUpAgainKeepsTheFirstRegistrationsAndAllocatesNothing) {
  const nolkllm::NetSpaceCreator* classic = nolkllm::getNolkNetSpaceCreator(0);
  const nolkllm::NetSpaceCreator* llm = nolkllm::getNolkNetSpaceCreator(1);
  const nolkllm::RuntimeCreator* cpu = nolkllm::getNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU);
  const nolkllm::CPURuntime::Creator* conv = nolkllm::getCPUOperatorCreator(1);
  const nolkllm::CPURuntime::Creator* rope = nolkllm::getCPULLMOperatorCreator(121);
  ASSERT_TRUE(classic && llm && cpu && conv && rope);
  const int counted = nolkllm::global_cpu_count;
  nolkllm::global_cpu_count = -7;
  nolktest::AllocWalk w;
  w.call = "ensureStartUp";
  w.run = [] {
    nolkllm::ensureStartUp();
    return 0;
  };
  w.allocates_nothing = true;
  w.afterwards = [&] {
    EXPECT_EQ(nolkllm::global_cpu_count, -7) << "the processors were counted again";
    EXPECT_EQ(nolkllm::getNolkNetSpaceCreator(0), classic);
    EXPECT_EQ(nolkllm::getNolkNetSpaceCreator(1), llm);
    EXPECT_EQ(nolkllm::getNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU), cpu);
    EXPECT_EQ(nolkllm::getCPUOperatorCreator(1), conv);
    EXPECT_EQ(nolkllm::getCPULLMOperatorCreator(121), rope);
  };
  nolktest::walkAllocations(w);
  nolkllm::global_cpu_count = counted;
}

}  // namespace
