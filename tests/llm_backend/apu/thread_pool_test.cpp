// The worker pool: CPU ranking by maximum frequency read from fake cpufreq trees, the CPU selection of
// each mode, worker pinning, stopping with tasks still queued, and a worker the system refuses.
#include "llm_backend/apu/thread_pool.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "llm_backend/common/thread_start.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/process_census.h"

namespace {

using Ids = std::vector<int>;

void make_dirs(const std::string& path) {
  // Creates each prefix of the path that ends just before a '/', then the full path; for "/a/b"
  // that is "/", "/a", then "/a/b", and mkdir failures such as an existing directory are ignored.
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) mkdir(path.substr(0, at).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

void write(const std::string& path, const std::string& text) {
  // Creates the parent directories first; the temporary stream is closed at the end of the
  // statement, so the text is on disk when write returns.
  make_dirs(path.substr(0, path.rfind('/')));
  std::ofstream(path) << text;
}

// A fresh sysfs root whose CPUs report the given maximum frequencies through cpuinfo_max_freq.
std::string fake_tree(const std::string& name, const std::vector<int>& khz) {
  // Each test passes its own name, so the trees of different tests never share files under the
  // scratch directory.
  std::string root = nolktest::scratchDir() + "/" + name;
  for (size_t cpu = 0; cpu < khz.size(); ++cpu)
    write(root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/cpuinfo_max_freq",
          std::to_string(khz[cpu]) + "\n");
  return root;
}

// Keeps only the message text, dropping each line's priority, so cases can compare plain string
// lists.
std::vector<std::string> texts(const nolktest::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) out.push_back(l.text);
  return out;
}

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
  // The cases show the read order: a statistics file wins over cpuinfo_max_freq even when it is
  // empty (0, not 5); parsing stops at the first bad line, so 9000 is never seen; only an
  // unreadable maximum file logs, while having no files at all returns -1 silently.
  const Case cases[] = {
      {"statistics: the highest listed", {{stats, "300000 10\n1800000 5\n900000 7\n"}, {max_freq, "5\n"}}, 1800000, {}},
      {"per-cpu statistics", {{cpu_stats, "1000 1\n2000 2\n"}, {max_freq, "5\n"}}, 2000, {}},
      {"statistics end at a bad line", {{stats, "1000 1\nfoo\n9000 1\n"}}, 1000, {}},
      {"empty statistics", {{stats, ""}, {max_freq, "5\n"}}, 0, {}},
      {"maximum frequency file", {{max_freq, "2400000\n"}}, 2400000, {}},
      {"unreadable maximum", {{max_freq, "n/a\n"}}, -1, {"getMaxFreqKHZ: Unable to get cpuinfo_max_freq!"}},
      {"no files", {}, -1, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered root per case keeps one case's files from being found by the next.
    std::string root = nolktest::scratchDir() + "/freq" + std::to_string(n++);
    make_dirs(root);
    for (const auto& f : c.files) write(root + f.first, f.second);
    nolktest::LogCapture log;
    EXPECT_EQ(qel::getMaxFreqKHZ(3, root), c.khz);
    EXPECT_EQ(texts(log), c.messages);
  }
}

TEST(CpuRanking, TiersAndSelections) {
  struct Case {
    const char* name;
    std::vector<int> khz;
    Ids ranked;
    int big, prime;
    std::string message;
    Ids mode1, mode2;
  };
  // ranked lists CPUs fastest first, prime is the index where the second tier starts and big the
  // index where the slowest tier starts. In "three tiers", CPU 3 is alone at 3.2 GHz, so prime is
  // 1; the 2.8 GHz CPUs fill indexes 1 to 3, so big is 4. Mode 1 drops the entries before prime
  // ({1,4,6,2,5,0,7}), and mode 2 keeps only those from big on ({2,5,0,7}).
  const Case cases[] = {
      {"three tiers",
       {2000000, 2800000, 2000000, 3200000, 2800000, 2000000, 2800000, 2000000},
       {3, 1, 4, 6, 2, 5, 0, 7}, 4, 1,
       "sortCPUIdsByMaxFreq:\n 1 big cores : 3.20 GHz\n 3 mid cores : 2.80 GHz\n 4 little cores : 2.00Ghz",
       {1, 4, 6, 2, 5, 0, 7}, {2, 5, 0, 7}},
      {"two tiers",
       {1800000, 1800000, 1800000, 1800000, 2400000, 2400000, 2400000, 2400000},
       {4, 5, 6, 7, 0, 1, 2, 3}, 4, 0,
       "sortCPUIdsByMaxFreq:\n 4 big cores : 2.40 GHz\n 4 little cores : 1.80Ghz",
       {4, 5, 6, 7, 0, 1, 2, 3}, {0, 1, 2, 3}},
      {"all equal", {2000000, 2000000, 2000000, 2000000}, {0, 1, 2, 3}, 0, 0,
       "sortCPUIdsByMaxFreq: 4 cores : 2.00 GHz\n", {0, 1, 2, 3}, {0, 1, 2, 3}},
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
    // Exactly one debug line is logged per ranking; the cases' messages show its layout, one tier
    // per line or a single summary when all are equal.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_DEBUG);
    EXPECT_EQ(log.lines()[0].text, c.message);
    EXPECT_EQ(qel::selectCpus(r, 0), c.ranked);
    EXPECT_EQ(qel::selectCpus(r, 1), c.mode1);
    EXPECT_EQ(qel::selectCpus(r, 2), c.mode2);
    // An unknown mode such as 7 falls back to the whole ranking, like mode 0.
    EXPECT_EQ(qel::selectCpus(r, 7), c.ranked);
  }
}

Ids affinity_of_this_thread() {
  // pid 0 asks for the calling thread's mask, so the result reflects whichever pool worker runs
  // the function, with CPU ids in ascending order.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  sched_getaffinity(0, sizeof(mask), &mask);
  Ids cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  return cpus;
}

TEST(Affinity, IdsOutsideTheMaskAreLeftOut) {
  struct Case {
    const char* name;
    Ids cpus;
    bool ok;
    Ids pinned;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"first CPU and ids of 1024 and more", {0, 1024, 5000}, true, {0},
       {"setSchedAffinity: sched_getaffinity = [1, 0, 0, 0, 0, 0, 0, 0]"}},
      {"only ids of 1024 and more", {1024}, false, {}, {"setSchedAffinity: sched_setaffinity error 22\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    bool ok = false;
    Ids pinned;
    // Runs in a fresh thread so the pinning never changes the affinity of the test's own thread.
    std::thread([&] {
      ok = qel::setSchedAffinity(c.cpus);
      if (ok) pinned = affinity_of_this_thread();
    }).join();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(pinned, c.pinned);
    EXPECT_EQ(texts(log), c.messages);
  }
}

// Frequencies for every CPU the pool will see: the first half fast, the rest slow, CPU 0 fastest.
std::vector<int> tiered(int n) {
  std::vector<int> khz;
  // For n = 8: CPU 0 at 3 GHz, CPUs 1 to 3 at 2 GHz, CPUs 4 to 7 at 1 GHz, giving three tiers for
  // the selection modes.
  for (int cpu = 0; cpu < n; ++cpu) khz.push_back(cpu == 0 ? 3000000 : cpu < n / 2 ? 2000000 : 1000000);
  return khz;
}

TEST(ThreadPool, WorkersArePinnedToTheSelectedCpus) {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 4) GTEST_SKIP() << "needs four CPUs";
  // The tree and the local ranking use the same frequencies, so selectCpus here predicts what the
  // pool chose from the files.
  std::string root = fake_tree("pinned", tiered(n));
  qel::CpuRanking ranking = qel::sortCPUIdsByMaxFreq(tiered(n));
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Ids expected = qel::selectCpus(ranking, mode);
    // Sorted because affinity_of_this_thread reports CPUs in ascending order.
    std::sort(expected.begin(), expected.end());
    nolktest::LogCapture log;
    qel::ThreadPool pool(root);
    pool.Start(2, false, mode);
    auto a = pool.Enqueue(affinity_of_this_thread);
    auto b = pool.Enqueue(affinity_of_this_thread);
    EXPECT_EQ(a.get(), expected);
    EXPECT_EQ(b.get(), expected);
    pool.Stop();
    // Each worker logs its pinning once per pool.
    EXPECT_EQ(log.count("ThreadLoop: thread-0 set affinity to cpu"), 1) << log.dump();
    EXPECT_EQ(log.count("ThreadLoop: thread-1 set affinity to cpu"), 1);
  }
}

// Runs tasks that each wait until `want` of them run at once; returns the most seen at once.
int concurrent_workers(qel::ThreadPool& pool, int want) {
  // running is never decremented, so it counts tasks that have started; most is their highest
  // count seen by any task.
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < want; ++i) {
    done.push_back(pool.Enqueue([&] {
      int now = ++running;
      int seen = most.load();
      // On failure compare_exchange_weak reloads seen; the loop ends once most is at least now,
      // whether this task or another raised it.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (running.load() < want && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }));
  }
  for (auto& f : done) f.get();
  return most.load();
}

TEST(ThreadPool, ZeroThreadsMeansOneWorkerPerCpuPinnedToAll) {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  std::string root = fake_tree("all", std::vector<int>(n, 1500000));
  qel::ThreadPool pool(root);
  // A count of 0 asks for one worker per CPU, so n tasks can all be running at once.
  pool.Start(0, false, 0);
  EXPECT_EQ(concurrent_workers(pool, n), n);
  Ids all;
  for (int cpu = 0; cpu < n; ++cpu) all.push_back(cpu);
  EXPECT_EQ(pool.Enqueue(affinity_of_this_thread).get(), all);
}

TEST(ThreadPool, SpinAndSleepWorkersRunEveryTask) {
  for (bool spin : {false, true}) {
    SCOPED_TRACE(spin);
    qel::ThreadPool pool(fake_tree(spin ? "spin" : "sleep", std::vector<int>(4, 1)));
    pool.Start(3, spin, 0);
    std::vector<std::future<int>> results;
    // Arguments are forwarded to the task; each future yields its own square regardless of which
    // worker ran it.
    for (int i = 0; i < 50; ++i) results.push_back(pool.Enqueue([](int x) { return x * x; }, i));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].get(), i * i);
    pool.Stop();
  }
}

TEST(ThreadPool, StopFinishesRunningTasksAndDropsQueuedOnes) {
  qel::ThreadPool pool(fake_tree("stop", std::vector<int>(2, 1)));
  // One worker, so the three later tasks can only wait in the queue behind the blocked first task.
  pool.Start(1, false, 0);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> later{0};
  auto first = pool.Enqueue([&] {
    started.set_value();
    released.wait();
    return 1;
  });
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.Enqueue([&] { ++later; }));
  started.get_future().wait();
  std::thread stopper([&] { pool.Stop(); });
  // Give the stopper time to raise the flag while the first task still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  // Stop returns only after the running task ends, so first is ready here while the queued tasks
  // never ran and their futures stay unready.
  stopper.join();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(later.load(), 0);
  for (auto& f : queued) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A task posted after the stop never runs.
  auto dropped = pool.Enqueue([&] { ++later; });
  EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(later.load(), 0);
}

TEST(ThreadPool, ARefusedWorkerStopsThePoolAndJoinsTheStartedOnes) {
  const int threads = nolktest::baseline_thread_count();
  qel::ThreadPool pool(fake_tree("refused", std::vector<int>(4, 1)));
  nolktest::LogCapture log;
  // Lets two worker threads start and refuses the rest, so Start must clean up the two it created.
  qel::limit_thread_starts(2);
  EXPECT_FALSE(pool.Start(4, false, 0));
  // Lifts the limit before any check, so a failing expectation cannot leave later tests limited.
  qel::limit_thread_starts(-1);
  EXPECT_TRUE(log.contains("Start: failed to start a thread")) << log.dump();
  EXPECT_TRUE(pool.stopped());
  EXPECT_EQ(pool.size(), 0);
  // Returning to the baseline thread count shows both started workers were joined, not left
  // running.
  EXPECT_EQ(nolktest::thread_count_settled(threads), threads);
}

TEST(ThreadPool, SizeCountsTheRunningWorkers) {
  qel::ThreadPool pool(fake_tree("size", std::vector<int>(4, 1)));
  EXPECT_EQ(pool.size(), 0);
  EXPECT_TRUE(pool.Start(-1, false, 0));  // a negative count starts none
  EXPECT_EQ(pool.size(), 0);
  // After a start with a negative count the pool still accepts a real start.
  EXPECT_TRUE(pool.Start(2, false, 0));
  EXPECT_EQ(pool.size(), 2);
  pool.Stop();
  EXPECT_EQ(pool.size(), 0);
}

}  // namespace
