// Processor counting from cpuinfo texts, as done once at load before the CPU runtime is registered.
#include <gtest/gtest.h>

#include <string>

#include "inference/runtime/cpu/cpu_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace {

TEST(CpuCount, CountsLinesThatBeginWithProcessor) {
  struct Case {
    const char* name;
    std::string text;
    int expected;
  };
  const std::string long_line = "flags\t: " + std::string(1100, 'x') + "processor\n";
  const Case cases[] = {
      {"four", "processor\t: 0\nBogoMIPS\t: 38\nprocessor\t: 1\n\nprocessor\t: 2\nprocessor\t: 3\n", 4},
      {"none", "model name\t: cortex\nBogoMIPS\t: 38\n", -1},
      {"empty", "", -1},
      {"last_line_without_newline", "processor\t: 0\nprocessor\t: 1", 2},
      {"indented_does_not_count", " processor\t: 0\nprocessor\t: 1\n", 1},
      // The piece of a long line that starts at the 1024-byte boundary is judged on its own.
      {"long_line_pieces", "processor\t: 0\n" + std::string(1023, 'y') + "processor\n", 2},
      {"long_line_inside", "processor\t: 0\n" + long_line, 1},
      // The first bytes of a piece that arrive in two reads are judged together.
      {"piece_across_reads", std::string(1019, 'y') + "\nprocessor\t: 0\nprocessor", 2},
  };
  for (const Case& c : cases) {
    const std::string path = nolktest::writeScratchFile(std::string("cpuinfo_") + c.name, c.text);
    nolktest::LogCapture log;
    EXPECT_EQ(nolkllm::checkCPUCount(path.c_str()), c.expected) << c.name;
    EXPECT_TRUE(log.lines().empty()) << c.name << log.dump();
  }
}

TEST(CpuCount, UnreadableFileLogsAndGivesMinusOne) {
  nolktest::LogCapture log;
  EXPECT_EQ(nolkllm::checkCPUCount((nolktest::scratchDir() + "/no_such_cpuinfo").c_str()), -1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            "File: inference/runtime/cpu/cpu_runtime.cpp, Func: checkCPUCount() --- Unable to open /proc/cpuinfo, "
            "check failed!");
}

TEST(CpuCount, LoadCountedTheProcessorsOfThisMachine) {
  EXPECT_GE(nolkllm::global_cpu_count, 1);
}

}  // namespace
