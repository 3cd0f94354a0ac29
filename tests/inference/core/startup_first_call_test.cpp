// A host whose first call comes before the library's start-up ran, as when a loader that refused a load
// after mapping the library hands it out on the next try without running its initialisers: here a
// static object of the program, made before the engine's own, asks the registries first. Its call must
// make the start-up, in full, and the library's initialiser must then change nothing.
#include <gtest/gtest.h>

#include "inference/core/netspace.h"
#include "inference/core/runtime.h"
#include "inference/runtime/cpu/cpu_runtime.h"

namespace {

struct FirstCall {
  FirstCall()
      : classic(nolkllm::getNolkNetSpaceCreator(0)),
        llm(nolkllm::getNolkNetSpaceCreator(1)),
        cpu(nolkllm::getNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU)),
        conv(nolkllm::getCPUOperatorCreator(1)),
        rope(nolkllm::getCPULLMOperatorCreator(121)),
        cpu_count(nolkllm::global_cpu_count) {}
  const nolkllm::NetSpaceCreator* classic;
  const nolkllm::NetSpaceCreator* llm;
  const nolkllm::RuntimeCreator* cpu;
  const nolkllm::CPURuntime::Creator* conv;
  const nolkllm::CPURuntime::Creator* rope;
  int cpu_count;
};

// Made before every object of default priority, the engine's start-up among them.
__attribute__((init_priority(101))) const FirstCall first_call;

TEST(StartUpOnFirstCall, TheFirstRegistryCallMakesEveryRegistration) {
  EXPECT_NE(first_call.classic, nullptr);
  EXPECT_NE(first_call.llm, nullptr);
  EXPECT_NE(first_call.cpu, nullptr);
  EXPECT_NE(first_call.conv, nullptr);
  EXPECT_NE(first_call.rope, nullptr);
  EXPECT_NE(first_call.cpu_count, -1) << "the processors were not counted";
  // The library's initialiser, run since, kept them.
  EXPECT_EQ(nolkllm::getNolkNetSpaceCreator(0), first_call.classic);
  EXPECT_EQ(nolkllm::getNolkNetSpaceCreator(1), first_call.llm);
  EXPECT_EQ(nolkllm::getNolkRuntimeCreator(nolkllm::NOLK_ARM_CPU), first_call.cpu);
  EXPECT_EQ(nolkllm::getCPUOperatorCreator(1), first_call.conv);
  EXPECT_EQ(nolkllm::getCPULLMOperatorCreator(121), first_call.rope);
  EXPECT_EQ(nolkllm::global_cpu_count, first_call.cpu_count);
}

}  // namespace
