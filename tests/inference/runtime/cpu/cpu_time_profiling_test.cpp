// The CPU runtime's time profiler against a fake clock: accumulated lines, the time since the previous
// print, and profilers of one process that keep apart.
#include "inference/runtime/cpu/cpu_time_profiling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

uint64_t g_now_us = 0;
uint64_t fakeClock() { return g_now_us; }

void timeKey(nolkllm::TimeProfiling& p, const std::string& key, uint64_t from_us, uint64_t to_us) {
  g_now_us = from_us;
  p.start(key);
  g_now_us = to_us;
  p.stop(key);
}

std::string line(const std::string& text) {
  return "File: inference/runtime/cpu/cpu_runtime, Func: printTimeProfiling() --- " + text;
}

const std::string kRule = line("---------------------------------------------------------------");

std::vector<std::string> printed(nolkllm::TimeProfiling& p) {
  nolktest::LogCapture log;
  p.printTimeProfiling();
  std::vector<std::string> texts;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.priority, 6);
    texts.push_back(l.text);
  }
  return texts;
}

TEST(CPUTimeProfilng, PrintsAccumulatedThenDeltaSincePreviousPrint) {
  nolkllm::CPUTimeProfilng profiler(fakeClock);
  timeKey(profiler, "a", 1000, 4000);
  timeKey(profiler, "b", 10000, 15000);
  // First print of the process: accumulated lines only, largest first.
  EXPECT_EQ(printed(profiler), (std::vector<std::string>{
                                   kRule,
                                   line("[b] cost time = 5.0000 ms, percentage: 62.5000%"),
                                   line("[a] cost time = 3.0000 ms, percentage: 37.5000%"),
                                   kRule,
                               }));

  timeKey(profiler, "a", 20000, 21000);
  EXPECT_EQ(printed(profiler), (std::vector<std::string>{
                                   kRule,
                                   line("[b] cost time = 5.0000 ms, percentage: 55.5556%"),
                                   line("[a] cost time = 4.0000 ms, percentage: 44.4444%"),
                                   line("total time = 1.0000 ms"),
                                   line("[a] cost time = 1.0000 ms, percentage: 100.0000%"),
                                   line("[b] cost time = 0.0000 ms, percentage: 0.0000%"),
                                   kRule,
                               }));

  // Nothing timed since: no delta lines (their shares would divide by zero).
  EXPECT_EQ(printed(profiler), (std::vector<std::string>{
                                   kRule,
                                   line("[b] cost time = 5.0000 ms, percentage: 55.5556%"),
                                   line("[a] cost time = 4.0000 ms, percentage: 44.4444%"),
                                   kRule,
                               }));

  // Only the latest start counts: a stop measures from it whatever the keys.
  g_now_us = 30000;
  profiler.start("outer");
  timeKey(profiler, "inner", 30500, 31000);
  g_now_us = 32000;
  profiler.stop("outer");
  EXPECT_EQ(printed(profiler), (std::vector<std::string>{
                                   kRule,
                                   line("[b] cost time = 5.0000 ms, percentage: 45.4545%"),
                                   line("[a] cost time = 4.0000 ms, percentage: 36.3636%"),
                                   line("[outer] cost time = 1.5000 ms, percentage: 13.6364%"),
                                   line("[inner] cost time = 0.5000 ms, percentage: 4.5455%"),
                                   line("total time = 2.0000 ms"),
                                   line("[a] cost time = 0.0000 ms, percentage: 0.0000%"),
                                   line("[b] cost time = 0.0000 ms, percentage: 0.0000%"),
                                   line("[inner] cost time = 0.5000 ms, percentage: 25.0000%"),
                                   line("[outer] cost time = 1.5000 ms, percentage: 75.0000%"),
                                   kRule,
                               }));
}

// A second net of the process (its own runtime and profiler) starts from its own zero: its first print
// has no total line, later ones compare with its own previous print, never another net's (which gave
// negative totals), and the first profiler carries on from its own previous print.
TEST(CPUTimeProfilng, EachProfilerComparesWithItsOwnPreviousPrint) {
  nolkllm::CPUTimeProfilng first(fakeClock);
  timeKey(first, "a", 0, 11000);
  printed(first);
  nolkllm::CPUTimeProfilng second(fakeClock);
  timeKey(second, "c", 20000, 22000);
  EXPECT_EQ(printed(second), (std::vector<std::string>{
                                 kRule,
                                 line("[c] cost time = 2.0000 ms, percentage: 100.0000%"),
                                 kRule,
                             }));
  timeKey(second, "c", 30000, 30500);
  EXPECT_EQ(printed(second), (std::vector<std::string>{
                                 kRule,
                                 line("[c] cost time = 2.5000 ms, percentage: 100.0000%"),
                                 line("total time = 0.5000 ms"),
                                 line("[c] cost time = 0.5000 ms, percentage: 100.0000%"),
                                 kRule,
                             }));
  timeKey(first, "a", 40000, 41000);
  EXPECT_EQ(printed(first), (std::vector<std::string>{
                                kRule,
                                line("[a] cost time = 12.0000 ms, percentage: 100.0000%"),
                                line("total time = 1.0000 ms"),
                                line("[a] cost time = 1.0000 ms, percentage: 100.0000%"),
                                kRule,
                            }));
}

TEST(CPUTimeProfilng, WallClockIsMicrosecondsOfTheRealtimeClock) {
  const uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000000u;
  const uint64_t now = nolkllm::wallClockMicros();
  EXPECT_GE(now + 1000000u, before);
  EXPECT_LT(now, before + 2000000u);
}

}  // namespace
