#include "inference/runtime/cpu/cpu_cores.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/inference/runtime/cpu/fake_cpu_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nolktest::cpuRange;
using nolktest::fakeCoreEnv;
using nolktest::fakeCpuTree;
using nolktest::writeTextFile;

TEST(GetMaxFreqKHZ, ReadsStatisticsBeforeMaxFreq) {
  nolktest::NolkLogLevel level(4);
  const fs::path root = fs::path(nolktest::scratchDir()) / "freq";
  fs::remove_all(root);
  // cpu0: the global statistics folder wins over the per-CPU one and over cpuinfo_max_freq.
  writeTextFile(root / "cpufreq/stats/cpu0/time_in_state", "300000 10\n1800000 5\n1200000 7\n");
  writeTextFile(root / "cpu0/cpufreq/stats/time_in_state", "2500000 1\n");
  writeTextFile(root / "cpu0/cpufreq/cpuinfo_max_freq", "2600000\n");
  // cpu1: per-CPU statistics, largest value not on the last line.
  writeTextFile(root / "cpu1/cpufreq/stats/time_in_state", "500000 1\n2016000 0\n1000000 3\n");
  writeTextFile(root / "cpu1/cpufreq/cpuinfo_max_freq", "2600000\n");
  // cpu2: an empty statistics file counts as 0 kHz.
  writeTextFile(root / "cpu2/cpufreq/stats/time_in_state", "");
  writeTextFile(root / "cpu2/cpufreq/cpuinfo_max_freq", "2600000\n");
  // cpu3: only cpuinfo_max_freq; cpu4: unreadable cpuinfo_max_freq; cpu5: nothing.
  writeTextFile(root / "cpu3/cpufreq/cpuinfo_max_freq", "2400000\n");
  writeTextFile(root / "cpu4/cpufreq/cpuinfo_max_freq", "n/a\n");

  const struct {
    int cpu, khz;
    bool message;
  } cases[] = {{0, 1800000, false}, {1, 2016000, false}, {2, 0, false},
               {3, 2400000, false}, {4, -1, true},       {5, -1, false}};
  for (const auto& c : cases) {
    nolktest::LogCapture log;
    EXPECT_EQ(nolkllm::getMaxFreqKHZ(c.cpu, root.string()), c.khz) << "cpu" << c.cpu;
    if (c.message) {
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].priority, 6);
      EXPECT_EQ(log.lines()[0].text,
                "File: inference/runtime/cpu/cpu_cores.cpp, Func: getMaxFreqKHZ() --- Unable to get cpuinfo_max_freq!");
    } else {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
  }
}

struct SelectionCase {
  const char* name;
  std::vector<int> freqs_khz;  // per CPU, -1: no files
  int power_mode;
  int threads;                         // expected result
  std::vector<int> sorted_cpu_ids;     // expected ranking
  int little_cluster_offset;
  std::set<int> pinned;                // expected mask of every worker; empty: nothing pinned
  std::vector<std::string> debug;      // expected debug lines of the ranking
};

const std::vector<int> kTwoClusters = {1000000, 1000000, 1000000, 1000000, 2000000, 2000000, 2000000, 2000000};
const std::vector<int> kThreeTiers = {1800000, 1800000, 1800000, 1800000, 2400000, 2400000, 2400000, 3000000};
const std::vector<std::string> kTwoClustersDebug = {" 4 big cores : 2.00 GHz\n 4 little cores : 1.00Ghz",
                                                    "little_cluster_offset : 4"};
const std::vector<std::string> kThreeTiersDebug = {
    " 1 big cores : 3.00 GHz\n 3 mid cores : 2.40 GHz\n 4 little cores : 1.80Ghz", "little_cluster_offset : 4"};
const std::vector<std::string> kSmpDebug = {" 4 cores : 1.50 GHz\n", "little_cluster_offset : 0"};

const SelectionCase kSelectionCases[] = {
    {"two_all", kTwoClusters, 0, 8, {4, 5, 6, 7, 0, 1, 2, 3}, 4, cpuRange(0, 7), kTwoClustersDebug},
    {"two_little", kTwoClusters, 1, 4, {4, 5, 6, 7, 0, 1, 2, 3}, 4, cpuRange(0, 3), kTwoClustersDebug},
    {"two_big", kTwoClusters, 2, 4, {4, 5, 6, 7, 0, 1, 2, 3}, 4, cpuRange(4, 7), kTwoClustersDebug},
    // Equal frequencies are never swapped, but the exchanges still shuffle the mid tier.
    {"tiers_big", kThreeTiers, 2, 4, {7, 5, 6, 4, 0, 1, 2, 3}, 4, cpuRange(4, 7), kThreeTiersDebug},
    {"tiers_little", kThreeTiers, 1, 4, {7, 5, 6, 4, 0, 1, 2, 3}, 4, cpuRange(0, 3), kThreeTiersDebug},
    {"smp_all", {1500000, 1500000, 1500000, 1500000}, 0, 4, {0, 1, 2, 3}, 0, cpuRange(0, 3), kSmpDebug},
    {"smp_little", {1500000, 1500000, 1500000, 1500000}, 1, 4, {0, 1, 2, 3}, 0, {}, kSmpDebug},
    {"smp_big", {1500000, 1500000, 1500000, 1500000}, 2, 4, {0, 1, 2, 3}, 0, {}, kSmpDebug},
    // The exchange sort moves the faster CPU 2 to the front past two equal ones, reversing them.
    {"exchange_order", {1000000, 1000000, 2000000}, 2, 1, {2, 1, 0}, 1, {2},
     {" 1 big cores : 2.00 GHz\n 0 mid cores : 1.00 GHz\n 2 little cores : 1.00Ghz", "little_cluster_offset : 1"}},
    // A CPU without frequency files (-1) ranks last and alone forms the slowest cluster.
    {"unreadable_last", {2000000, -1, 1000000}, 2, 2, {0, 2, 1}, 2, {0, 2},
     {" 1 big cores : 2.00 GHz\n 1 mid cores : 1.00 GHz\n 1 little cores : -0.00Ghz", "little_cluster_offset : 2"}},
};

TEST(SelectCoreThreads, RanksClustersAndPinsTheChosenCores) {
  nolktest::NolkLogLevel level(1);
  for (const SelectionCase& c : kSelectionCases) {
    SCOPED_TRACE(c.name);
    const nolkllm::CoreSelectionEnv env = fakeCoreEnv(fakeCpuTree(c.name, c.freqs_khz));
    nolkllm::CpuRanking ranking;
    omp_set_num_threads(3);
    nolktest::LogCapture log;
    EXPECT_EQ(nolkllm::selectCoreThreads(c.power_mode, static_cast<int>(c.freqs_khz.size()), ranking, env), c.threads);
    EXPECT_EQ(ranking.sorted_cpu_ids, c.sorted_cpu_ids);
    EXPECT_EQ(ranking.little_cluster_offset, c.little_cluster_offset);
    std::vector<std::string> debug;
    for (const auto& l : log.lines()) {
      if (l.priority == 3) debug.push_back(l.text);
    }
    EXPECT_EQ(debug, c.debug);
    if (c.pinned.empty()) {
      EXPECT_TRUE(nolktest::affinityRecord().masks.empty());
      EXPECT_EQ(omp_get_max_threads(), 3);  // no OpenMP call either
      ASSERT_EQ(log.count("SMP cpu power_mode not supported"), 1) << log.dump();
      EXPECT_TRUE(log.contains("File: inference/runtime/cpu/cpu_cores.cpp, Func: _getNumThreads() --- "
                               "SMP cpu power_mode not supported \n"));
    } else {
      // One call per worker, each on its own thread, each binding it to the whole chosen set.
      EXPECT_EQ(static_cast<int>(nolktest::affinityRecord().masks.size()), c.threads);
      EXPECT_EQ(static_cast<int>(nolktest::affinityRecord().threads.size()), c.threads);
      for (const auto& mask : nolktest::affinityRecord().masks) EXPECT_EQ(mask, c.pinned);
      for (size_t size : nolktest::affinityRecord().sizes) EXPECT_EQ(size, 128u);
      EXPECT_EQ(omp_get_max_threads(), c.threads);
      EXPECT_EQ(omp_get_dynamic(), 0);
    }
  }
}

// An empty time_in_state counts as 0 kHz even when cpuinfo_max_freq says more, so that CPU ranks last.
TEST(SelectCoreThreads, EmptyStatisticsRankLast) {
  const std::string root = fakeCpuTree("empty_stats", {2000000, 2000000, 3000000});
  writeTextFile(fs::path(root) / "cpu2/cpufreq/stats/time_in_state", "");
  nolkllm::CpuRanking ranking;
  EXPECT_EQ(nolkllm::selectCoreThreads(1, 3, ranking, fakeCoreEnv(root)), 1);
  EXPECT_EQ(ranking.sorted_cpu_ids, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ranking.little_cluster_offset, 2);
  EXPECT_EQ(nolktest::affinityRecord().masks, std::vector<std::set<int>>{{2}});
}

TEST(SelectCoreThreads, FailuresAndNoSelection) {
  nolktest::NolkLogLevel level(4);
  const std::string two = fakeCpuTree("failures", kTwoClusters);
  const std::string prefix = "File: inference/runtime/cpu/cpu_cores.cpp, Func: ";
  const struct {
    const char* name;
    int power_mode, cpu_count;
    bool fail_affinity;
    int threads;
    std::vector<std::string> errors;
  } cases[] = {
      {"no selection", -1, 8, false, 4, {}},
      {"no processor count", 0, -1, false, -1, {prefix + "_getNumThreads() --- global_cpu_count is less than 1"}},
      {"no processors", 0, 0, false, -1, {prefix + "_getNumThreads() --- sorted_cpu_ids is empty!"}},
      {"unknown mode", 3, 8, false, -1, {prefix + "_getNumThreads() --- power_mode 3 not supported\n"}},
      {"affinity fails", 1, 8, true, -1, std::vector<std::string>(4, prefix + "setSchedAffinity() --- syscall error -1\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nolkllm::CoreSelectionEnv env = fakeCoreEnv(two, c.fail_affinity);
    nolkllm::CpuRanking ranking;
    nolktest::LogCapture log;
    EXPECT_EQ(nolkllm::selectCoreThreads(c.power_mode, c.cpu_count, ranking, env), c.threads);
    std::vector<std::string> errors;
    for (const auto& l : log.lines()) {
      EXPECT_EQ(l.priority, 6);
      errors.push_back(l.text);
    }
    EXPECT_EQ(errors, c.errors);
    if (c.power_mode == -1) {
      EXPECT_TRUE(ranking.sorted_cpu_ids.empty());
    }
  }
}

TEST(SelectCoreThreads, RankingIsBuiltOnceAndRetriedAfterAFailure) {
  nolkllm::CpuRanking ranking;
  const nolkllm::CoreSelectionEnv two = fakeCoreEnv(fakeCpuTree("once_two", kTwoClusters));
  EXPECT_EQ(nolkllm::selectCoreThreads(0, -1, ranking, two), -1);
  EXPECT_TRUE(ranking.sorted_cpu_ids.empty());
  EXPECT_EQ(nolkllm::selectCoreThreads(1, 8, ranking, two), 4);
  EXPECT_EQ(ranking.little_cluster_offset, 4);
  // A later selection reuses the ranking and reads no frequency file.
  const nolkllm::CoreSelectionEnv smp = fakeCoreEnv(fakeCpuTree("once_smp", std::vector<int>(8, 1500000)));
  EXPECT_EQ(nolkllm::selectCoreThreads(2, 8, ranking, smp), 4);
  EXPECT_EQ(nolktest::affinityRecord().masks, std::vector<std::set<int>>(4, cpuRange(4, 7)));
}

// The real system call, on the CPUs this process may use, when they are numbered from 0.
TEST(SelectCoreThreads, PinsThroughTheSystemCall) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const int n = CPU_COUNT(&allowed);
  for (int i = 0; i < n; ++i) {
    if (!CPU_ISSET(i, &allowed)) GTEST_SKIP() << "usable CPUs are not 0.." << n - 1;
  }
  // Under a narrowed affinity mask (taskset) the two extra CPUs may exist and pinning to them succeeds.
  if (sysconf(_SC_NPROCESSORS_CONF) > n) GTEST_SKIP() << "CPUs past the usable ones exist";
  std::vector<int> freqs(n, 2000000);
  freqs.push_back(1000000);  // two CPUs that do not exist form the slowest cluster
  freqs.push_back(1000000);
  const std::string root = fakeCpuTree("syscall", freqs);
  nolktest::NolkLogLevel level(4);
  {
    nolkllm::CpuRanking ranking;
    EXPECT_EQ(nolkllm::selectCoreThreads(2, n + 2, ranking, {root, nolkllm::schedSetAffinitySyscall}), n);
  }
  {
    nolkllm::CpuRanking ranking;
    nolktest::LogCapture log;
    EXPECT_EQ(nolkllm::selectCoreThreads(1, n + 2, ranking, {root, nolkllm::schedSetAffinitySyscall}), -1);
    EXPECT_EQ(log.count("syscall error -1\n"), 2) << log.dump();
  }
}

}  // namespace
