// CPU ranking by maximum frequency: the cpufreq files read from fake sysfs trees, the exchange order,
// the tiers and the CPUs each pool mode selects.
#include "llm_backend/common/cpu_ranking.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/llm_backend/common/fake_cpufreq.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace qel {
namespace {

using Ids = std::vector<int>;

// Each case writes only the listed files for CPU 3 under a fresh root. Lookup goes to the shared
// statistics path, then the per-CPU statistics path, then cpuinfo_max_freq. A statistics file that
// opens decides the result, even when empty (0) or when a max file exists (1800000, not 5). Its
// lines are read until the first one that does not parse, so 9000 is never seen.
TEST(CpuFrequency, ReadFromTheFirstFileThatOpens) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
    int khz;
    std::vector<std::string> messages;
  };
  const std::string stats = "/sys/devices/system/cpu/cpufreq/stats/cpu3/time_in_state";
  const std::string cpu_stats = "/sys/devices/system/cpu/cpu3/cpufreq/stats/time_in_state";
  const std::string max_freq = "/sys/devices/system/cpu/cpu3/cpufreq/cpuinfo_max_freq";
  const Case cases[] = {
      {"statistics: the highest listed", {{stats, "300000 10\n1800000 5\n900000 7\n"}, {max_freq, "5\n"}}, 1800000, {}},
      {"per-cpu statistics", {{cpu_stats, "1000 1\n2000 2\n"}, {max_freq, "5\n"}}, 2000, {}},
      {"statistics end at a bad line", {{stats, "1000 1\nfoo\n9000 1\n"}}, 1000, {}},
      {"empty statistics", {{stats, ""}, {max_freq, "5\n"}}, 0, {}},
      {"maximum frequency file", {{max_freq, "2400000\n"}}, 2400000, {}},
      {"unreadable maximum", {{max_freq, "n/a\n"}}, -1, {"getMaxFreqKHZ: Unable to get cpuinfo_max_freq!"}},
      {"no files", {}, -1, {}},
  };
  // n numbers each case's root, so no files carry over between cases.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = nolktest::scratchDir() + "/freq" + std::to_string(n++);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& f : c.files) fakecpufreq::write(root + f.first, f.second);
    // A capture per case, so only that case's messages are compared. A missing max file gives -1
    // silently; an unparsable one gives -1 and logs.
    nolktest::LogCapture log;
    EXPECT_EQ(qel::getMaxFreqKHZ(3, root), c.khz);
    EXPECT_EQ(log.texts(), c.messages);
  }
}

const char kStats[] = "/sys/devices/system/cpu/cpufreq/stats/cpu%d/time_in_state";
const char kCpuStats[] = "/sys/devices/system/cpu/cpu%d/cpufreq/stats/time_in_state";
const char kMaxFreq[] = "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq";

// Fills the CPU number into one of the patterns, giving a path relative to the root; the longest
// one fits the 128-byte buffer.
std::string at(const char* pattern, int cpu) {
  char buf[128];
  snprintf(buf, sizeof(buf), pattern, cpu);
  return buf;
}

TEST(CpuFrequency, EveryCpuOfOneTree) {
  const std::string root = nolktest::scratchDir() + "/sysfs-every-cpu";
  std::filesystem::remove_all(root);
  fakecpufreq::write(root + at(kStats, 0), "300000 10\n2400000 5\n1200000 7\n");
  fakecpufreq::write(root + at(kStats, 1), "");
  fakecpufreq::write(root + at(kCpuStats, 2), "1700000 1\n900000 2\n");
  fakecpufreq::write(root + at(kStats, 3), "1000000 1\n");  // the first path wins over the second
  fakecpufreq::write(root + at(kCpuStats, 3), "2000000 1\n");
  fakecpufreq::write(root + at(kMaxFreq, 4), "2841600\n");
  fakecpufreq::write(root + at(kStats, 5), "800000 1\nbroken\n3000000 1\n");  // reading stops at the first bad line
  fakecpufreq::write(root + at(kMaxFreq, 6), "n/a\n");
  // CPU 1's empty statistics give 0, while CPU 6's unparsable max file and CPU 7's absent files
  // both give -1.
  const int expected[] = {2400000, 0, 1700000, 1000000, 2841600, 800000, -1, -1};

  nolktest::LogCapture log;
  for (int cpu = 0; cpu < 8; ++cpu) EXPECT_EQ(getMaxFreqKHZ(cpu, root), expected[cpu]) << "cpu" << cpu;
  // Only CPU 6's unparsable file logs, so exactly one message appears.
  EXPECT_EQ(log.count("getMaxFreqKHZ: Unable to get cpuinfo_max_freq!"), 1) << log.dump();
}

// In the first case CPU 3 alone runs at 3.2 GHz, CPUs 1, 4 and 6 at 2.8 and CPUs 2, 5, 0 and 7 at
// 2.0, ordered by exchange order rather than id. big counts the CPUs above the lowest tier (4),
// and prime counts the top tier when there are three tiers (1; 0 with two tiers). Mode 1 drops the
// first prime CPUs of the ranking and mode 2 the first big, giving {2, 5, 0, 7}. Modes 0 and 7
// return the whole ranking.
TEST(CpuRanking, TiersAndSelections) {
  struct Case {
    const char* name;
    std::vector<int> khz;
    Ids ranked;
    int big, prime;
    std::string message;
    Ids mode1, mode2;
  };
  const Case cases[] = {
      {"three tiers",
       {2000000, 2800000, 2000000, 3200000, 2800000, 2000000, 2800000, 2000000},
       {3, 1, 4, 6, 2, 5, 0, 7}, 4, 1,
       "sortCPUIdsByMaxFreq:\n 1 big cores : 3.20 GHz\n 3 mid cores : 2.80 GHz\n 4 little cores : 2.00Ghz",
       {1, 4, 6, 2, 5, 0, 7}, {2, 5, 0, 7}},
      {"big, mid and little",
       {1800000, 1800000, 1800000, 1800000, 2400000, 2400000, 2400000, 3000000},
       {7, 5, 6, 4, 0, 1, 2, 3}, 4, 1,
       "sortCPUIdsByMaxFreq:\n 1 big cores : 3.00 GHz\n 3 mid cores : 2.40 GHz\n 4 little cores : 1.80Ghz",
       {5, 6, 4, 0, 1, 2, 3}, {0, 1, 2, 3}},
      {"two tiers",
       {1800000, 1800000, 1800000, 1800000, 2400000, 2400000, 2400000, 2400000},
       {4, 5, 6, 7, 0, 1, 2, 3}, 4, 0,
       "sortCPUIdsByMaxFreq:\n 4 big cores : 2.40 GHz\n 4 little cores : 1.80Ghz",
       {4, 5, 6, 7, 0, 1, 2, 3}, {0, 1, 2, 3}},
      {"big and little",
       {1800000, 1800000, 1800000, 1800000, 1800000, 1800000, 2400000, 2400000},
       {6, 7, 2, 3, 4, 5, 0, 1}, 2, 0,
       "sortCPUIdsByMaxFreq:\n 2 big cores : 2.40 GHz\n 6 little cores : 1.80Ghz",
       {6, 7, 2, 3, 4, 5, 0, 1}, {2, 3, 4, 5, 0, 1}},
      {"all equal", {2000000, 2000000, 2000000, 2000000}, {0, 1, 2, 3}, 0, 0,
       "sortCPUIdsByMaxFreq: 4 cores : 2.00 GHz\n", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"one core", {1500000}, {0}, 0, 0, "sortCPUIdsByMaxFreq: 1 cores : 1.50 GHz\n", {0}, {0}},
      // The exchange order decides between equal frequencies, not the CPU id.
      {"ties", {1, 2, 2, 3}, {3, 2, 1, 0}, 3, 1,
       "sortCPUIdsByMaxFreq:\n 1 big cores : 0.00 GHz\n 2 mid cores : 0.00 GHz\n 1 little cores : 0.00Ghz",
       {2, 1, 0}, {0}},
      {"no frequency files", {-1, -1, -1}, {0, 1, 2}, 0, 0, "sortCPUIdsByMaxFreq: 3 cores : -0.00 GHz\n",
       {0, 1, 2}, {0, 1, 2}},
      {"unknown CPUs rank last", {-1, 1000000, 2000000}, {2, 1, 0}, 2, 1,
       "sortCPUIdsByMaxFreq:\n 1 big cores : 2.00 GHz\n 1 mid cores : 1.00 GHz\n 1 little cores : -0.00Ghz",
       {1, 0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    qel::CpuRanking r = qel::sortCPUIdsByMaxFreq(c.khz);
    EXPECT_EQ(r.ids, c.ranked);
    EXPECT_EQ(r.big, c.big);
    EXPECT_EQ(r.prime, c.prime);
    // Each ranking writes exactly one debug line, with frequencies in GHz to two decimals, so -1
    // kHz appears as -0.00.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_DEBUG);
    EXPECT_EQ(log.lines()[0].text, c.message);
    EXPECT_EQ(qel::selectCpus(r, 0), c.ranked);
    EXPECT_EQ(qel::selectCpus(r, 1), c.mode1);
    EXPECT_EQ(qel::selectCpus(r, 2), c.mode2);
    EXPECT_EQ(qel::selectCpus(r, 7), c.ranked);
  }
}

// With no CPUs the ranking is empty, and selection returns an empty list.
TEST(CpuRanking, NoCores) {
  CpuRanking r = sortCPUIdsByMaxFreq({});
  EXPECT_TRUE(r.ids.empty());
  EXPECT_TRUE(selectCpus(r, 2).empty());
}

}  // namespace
}  // namespace qel
