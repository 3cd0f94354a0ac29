// Core ranking by maximum frequency: the exchange order, the groups and the pool modes, and the
// cpufreq files read from a fake sysfs tree.
#include "llm_backend/htp/cpu_ranking.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace qel {
namespace {

// The ranked field is the full id order; skip and little_start are positions in it. mode1 and
// mode2 are the lists expected from cpus_for_mode for modes 1 and 2.
struct RankCase {
  const char* name;
  std::vector<int> freqs;
  std::vector<int> ranked;
  int skip, little_start;
  std::vector<int> mode1, mode2;
  const char* log;
};

// In the first case, cpu7 (3.0 GHz) is the only big core, so skip = 1. The little cores (1.8 GHz)
// start at position 4, so little_start = 4. Mode 1 drops the first skip ids and mode 2 keeps ids
// from little_start on. With only two groups skip is 0, so mode 1 keeps everything. Mode 7 falls
// back to the full ranking, as mode 0 does.
TEST(CpuRanking, RanksGroupsAndModes) {
  const RankCase cases[] = {
      {"big, mid and little",
       {1800000, 1800000, 1800000, 1800000, 2400000, 2400000, 2400000, 3000000},
       {7, 5, 6, 4, 0, 1, 2, 3}, 1, 4, {5, 6, 4, 0, 1, 2, 3}, {0, 1, 2, 3},
       "sortCPUIdsByMaxFreq:\n 1 big cores : 3.00 GHz\n 3 mid cores : 2.40 GHz\n 4 little cores : 1.80Ghz"},
      {"big and little",
       {1800000, 1800000, 1800000, 1800000, 1800000, 1800000, 2400000, 2400000},
       {6, 7, 2, 3, 4, 5, 0, 1}, 0, 2, {6, 7, 2, 3, 4, 5, 0, 1}, {2, 3, 4, 5, 0, 1},
       "sortCPUIdsByMaxFreq:\n 2 big cores : 2.40 GHz\n 6 little cores : 1.80Ghz"},
      {"all equal", {2000000, 2000000, 2000000, 2000000}, {0, 1, 2, 3}, 0, 0, {0, 1, 2, 3}, {0, 1, 2, 3},
       "sortCPUIdsByMaxFreq: 4 cores : 2.00 GHz\n"},
      {"unknown frequency ranks last", {-1, 1000000, 2000000}, {2, 1, 0}, 1, 2, {1, 0}, {0},
       "sortCPUIdsByMaxFreq:\n 1 big cores : 2.00 GHz\n 1 mid cores : 1.00 GHz\n 1 little cores : -0.00Ghz"},
      {"one core", {1500000}, {0}, 0, 0, {0}, {0}, "sortCPUIdsByMaxFreq: 1 cores : 1.50 GHz\n"},
  };
  for (const RankCase& c : cases) {
    nolktest::LogCapture log;
    CpuRanking r = sortCPUIdsByMaxFreq(c.freqs);
    EXPECT_EQ(r.ids, c.ranked) << c.name;
    EXPECT_EQ(r.skip, c.skip) << c.name;
    EXPECT_EQ(r.little_start, c.little_start) << c.name;
    EXPECT_EQ(cpus_for_mode(r, 0), c.ranked) << c.name;
    EXPECT_EQ(cpus_for_mode(r, 1), c.mode1) << c.name;
    EXPECT_EQ(cpus_for_mode(r, 2), c.mode2) << c.name;
    EXPECT_EQ(cpus_for_mode(r, 7), c.ranked) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.dump();
  }
}

// With no cores, mode 2 must return an empty list rather than index past the end.
TEST(CpuRanking, NoCores) {
  CpuRanking r = sortCPUIdsByMaxFreq({});
  EXPECT_TRUE(r.ids.empty());
  EXPECT_TRUE(cpus_for_mode(r, 2).empty());
}

// A fake sysfs tree in the scratch folder; files are given relative to its root.
class FakeSysfs : public ::testing::Test {
 protected:
  // Each test gets its own root, named after the test. Clearing it first stops files left by an
  // earlier run from changing the readings.
  void SetUp() override {
    root_ = nolktest::scratchDir() + "/sysfs-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(root_);
  }
  // rel begins with '/', so appending it to the root places it like an absolute sysfs path.
  // Missing directories are created first.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p(root_ + rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string root_;
};

const char kStats[] = "/sys/devices/system/cpu/cpufreq/stats/cpu%d/time_in_state";
const char kCpuStats[] = "/sys/devices/system/cpu/cpu%d/cpufreq/stats/time_in_state";
const char kMaxFreq[] = "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq";

// The patterns leave the expanded paths well under the 128-byte buffer.
std::string at(const char* pattern, int cpu) {
  char buf[128];
  snprintf(buf, sizeof(buf), pattern, cpu);
  return buf;
}

// For each CPU, the stats file under cpufreq/stats wins, then the per-CPU stats file, then
// cpuinfo_max_freq. From time_in_state the largest first column is taken: 2400000 for cpu0. cpu1's
// empty stats file still wins and gives 0. cpu5 stops at "broken" before 3000000. An unreadable
// number (cpu6) or no file at all (cpu7) gives -1.
TEST_F(FakeSysfs, MaxFrequencyFromTheCpufreqFiles) {
  write(at(kStats, 0), "300000 10\n2400000 5\n1200000 7\n");
  write(at(kStats, 1), "");
  write(at(kCpuStats, 2), "1700000 1\n900000 2\n");
  write(at(kStats, 3), "1000000 1\n");  // the first path wins over the second
  write(at(kCpuStats, 3), "2000000 1\n");
  write(at(kMaxFreq, 4), "2841600\n");
  write(at(kStats, 5), "800000 1\nbroken\n3000000 1\n");  // reading stops at the first bad line
  write(at(kMaxFreq, 6), "n/a\n");
  const int expected[] = {2400000, 0, 1700000, 1000000, 2841600, 800000, -1, -1};

  nolktest::LogCapture log;
  for (int cpu = 0; cpu < 8; ++cpu) EXPECT_EQ(getMaxFreqKHZ(cpu, root_), expected[cpu]) << "cpu" << cpu;
  // Across all eight reads the message appears exactly once.
  EXPECT_EQ(log.count("getMaxFreqKHZ: Unable to get cpuinfo_max_freq!"), 1) << log.dump();
}

}  // namespace
}  // namespace qel
