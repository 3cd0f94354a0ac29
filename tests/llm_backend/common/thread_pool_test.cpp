// The worker pool: worker pinning, tasks and batches on sleeping and spinning workers, clearing the
// queue and waiting for the running tasks, stopping and destruction with tasks still queued, and a
// worker the system refuses.
#include "llm_backend/common/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "llm_backend/common/cpu_ranking.h"
#include "llm_backend/common/thread_start.h"
#include "tests/llm_backend/common/fake_cpufreq.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_census.h"
#include "tests/support/test_paths.h"

namespace {

using Ids = std::vector<int>;

Ids affinity_of_this_thread() {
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
    std::thread([&] {
      ok = qel::setSchedAffinity(c.cpus);
      if (ok) pinned = affinity_of_this_thread();
    }).join();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(pinned, c.pinned);
    EXPECT_EQ(log.texts(), c.messages);
  }
}

// Frequencies for every CPU the pool will see: the first half fast, the rest slow, CPU 0 fastest.
std::vector<int> tiered(int n) {
  std::vector<int> khz;
  for (int cpu = 0; cpu < n; ++cpu) khz.push_back(cpu == 0 ? 3000000 : cpu < n / 2 ? 2000000 : 1000000);
  return khz;
}

TEST(ThreadPool, WorkersArePinnedToTheSelectedCpus) {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 4) GTEST_SKIP() << "needs four CPUs";
  std::string root = fakecpufreq::tree("pinned", tiered(n));
  qel::CpuRanking ranking = qel::sortCPUIdsByMaxFreq(tiered(n));
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Ids expected = qel::selectCpus(ranking, mode);
    std::sort(expected.begin(), expected.end());
    nolktest::LogCapture log;
    qel::ThreadPool pool(root);
    pool.Start(2, false, mode);
    auto a = pool.Enqueue(affinity_of_this_thread);
    auto b = pool.Enqueue(affinity_of_this_thread);
    EXPECT_EQ(a.get(), expected);
    EXPECT_EQ(b.get(), expected);
    pool.Stop();
    EXPECT_EQ(log.count("ThreadLoop: thread-0 set affinity to cpu"), 1) << log.dump();
    EXPECT_EQ(log.count("ThreadLoop: thread-1 set affinity to cpu"), 1);
  }
}

// Runs tasks that each wait until `want` of them run at once; returns the most seen at once.
int concurrent_workers(qel::ThreadPool& pool, int want) {
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < want; ++i) {
    done.push_back(pool.Enqueue([&] {
      int now = ++running;
      int seen = most.load();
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
  std::string root = fakecpufreq::tree("all", std::vector<int>(n, 1500000));
  qel::ThreadPool pool(root);
  pool.Start(0, false, 0);
  EXPECT_EQ(concurrent_workers(pool, n), n);
  Ids all;
  for (int cpu = 0; cpu < n; ++cpu) all.push_back(cpu);
  EXPECT_EQ(pool.Enqueue(affinity_of_this_thread).get(), all);
}

TEST(ThreadPool, SpinAndSleepWorkersRunEveryTask) {
  for (bool spin : {false, true}) {
    SCOPED_TRACE(spin);
    qel::ThreadPool pool(fakecpufreq::tree(spin ? "spin" : "sleep", std::vector<int>(4, 1)));
    pool.Start(3, spin, 0);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 50; ++i) results.push_back(pool.Enqueue([](int x) { return x * x; }, i));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].get(), i * i);
    pool.Stop();
  }
}

TEST(ThreadPool, StopFinishesRunningTasksAndDropsQueuedOnes) {
  qel::ThreadPool pool(fakecpufreq::tree("stop", std::vector<int>(2, 1)));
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
  stopper.join();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(later.load(), 0);
  for (auto& f : queued) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A task posted after the stop is not queued: its future is ready at once with a broken promise, and
  // what the task captured is released on return.
  auto held = std::make_shared<int>(0);
  auto dropped = pool.Enqueue([&later, held] { ++later; });
  ASSERT_EQ(dropped.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  try {
    dropped.get();
    ADD_FAILURE() << "the dropped task's future held a value";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(later.load(), 0);
}

TEST(ThreadPool, ARefusedWorkerStopsThePoolAndJoinsTheStartedOnes) {
  const struct {
    int allowed, threads;
  } cases[] = {{2, 4}, {1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    const int threads = nolktest::baseline_thread_count();
    qel::ThreadPool pool(fakecpufreq::tree("refused", std::vector<int>(4, 1)));
    nolktest::LogCapture log;
    qel::limit_thread_starts(c.allowed);
    EXPECT_FALSE(pool.Start(c.threads, false, 0));
    qel::limit_thread_starts(-1);
    EXPECT_TRUE(log.contains("Start: failed to start a thread")) << log.dump();
    EXPECT_TRUE(pool.stopped());
    EXPECT_EQ(pool.size(), 0);
    EXPECT_EQ(nolktest::thread_count_settled(threads), threads);
  }
}

TEST(ThreadPool, SizeCountsTheRunningWorkers) {
  qel::ThreadPool pool(fakecpufreq::tree("size", std::vector<int>(4, 1)));
  EXPECT_EQ(pool.size(), 0);
  EXPECT_TRUE(pool.Start(-1, false, 0));  // a negative count starts none
  EXPECT_EQ(pool.size(), 0);
  EXPECT_TRUE(pool.Start(2, false, 0));
  EXPECT_EQ(pool.size(), 2);
  pool.Stop();
  EXPECT_EQ(pool.size(), 0);
}

void wait_until(const std::atomic<int>& value, int target) {
  while (value.load() < target) std::this_thread::yield();
}

TEST(ThreadPool, BatchRunsInListOrderOnOneWorker) {
  for (bool spin : {false, true}) {
    std::vector<int> order;
    std::atomic<int> done{0};
    {
      qel::ThreadPool pool;
      pool.Start(1, spin, 0);
      std::vector<std::function<void()>> batch;
      for (int i = 0; i < 3; ++i) batch.push_back([&, i] { order.push_back(i); ++done; });
      pool.EnqueueBatch(batch);
      pool.EnqueueBatch({});
      wait_until(done, 3);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2})) << "spin " << spin;
  }
}

// A job whose copies fail once armed, as a copy that finds no memory would.
struct FailingCopy {
  FailingCopy(std::atomic<int>* counter, const bool* armed) : ran(counter), armed(armed) {}
  FailingCopy(const FailingCopy& o) : ran(o.ran), armed(o.armed) {
    if (*armed) throw std::bad_alloc();
  }
  void operator()() const { ++*ran; }
  std::atomic<int>* ran;
  const bool* armed;
};

TEST(ThreadPool, ABatchThatCannotBeCopiedQueuesNoneOfItsJobs) {
  qel::ThreadPool pool;
  pool.Start(1, false, 0);
  std::atomic<int> ran{0}, after{0};
  bool armed = false;
  std::vector<std::function<void()>> batch = {[&] { ++ran; }, [&] { ++ran; }, FailingCopy(&ran, &armed)};
  armed = true;
  nolktest::LogCapture log;
  EXPECT_FALSE(pool.EnqueueBatch(batch));
  EXPECT_TRUE(log.contains("EnqueueBatch: cannot queue 3 jobs: out of memory")) << log.dump();
  // The worker takes jobs in order: once a later batch has run, a queued part of the first would have.
  EXPECT_TRUE(pool.EnqueueBatch({[&] { ++after; }}));
  wait_until(after, 1);
  pool.WaitForRunningJobs();
  EXPECT_EQ(ran, 0);
}

// A job that throws reaches whoever waits for it: a task's future, or for a batch job (which has no
// one to hand it to) the log; either way its worker carries on and the running count comes down.
TEST(ThreadPool, AThrowingJobReachesItsWaiterAndTheWorkerCarriesOn) {
  for (bool spin : {false, true}) {
    SCOPED_TRACE(spin);
    qel::ThreadPool pool;
    pool.Start(1, spin, 0);
    nolktest::LogCapture log;
    std::atomic<int> after{0};
    EXPECT_TRUE(pool.EnqueueBatch({[] { throw std::runtime_error("no room"); }, [&] { ++after; }}));
    std::future<int> task = pool.Enqueue([]() -> int { throw std::runtime_error("task failed"); });
    try {
      task.get();
      ADD_FAILURE() << "the task's exception did not reach its future";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task failed");
    }
    wait_until(after, 1);
    pool.WaitForRunningJobs();
    EXPECT_TRUE(log.contains("ThreadLoop: thread-0 job failed: no room")) << log.dump();
  }
}

TEST(ThreadPool, ZeroThreadsMeansOnePerHardwareThread) {
  qel::ThreadPool pool;
  pool.Start(0, false, 0);
  EXPECT_EQ(pool.size(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// One worker busy with a job that runs until released; more jobs queued behind it.
struct BusyWorker {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  std::atomic<int> queued_ran{0};
  std::unique_ptr<qel::ThreadPool> pool = std::make_unique<qel::ThreadPool>();

  BusyWorker() {
    pool->Start(1, false, 0);
    pool->EnqueueBatch({[this] {
      ++started;
      while (!release) std::this_thread::yield();
      ++finished;
    }});
    wait_until(started, 1);
    pool->EnqueueBatch({[this] { ++queued_ran; }, [this] { ++queued_ran; }});
  }
  // Releases the running job from another thread a little later.
  std::thread release_later(int ms) {
    return std::thread([this, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      release = true;
    });
  }
};

TEST(ThreadPool, DestructionDropsQueuedJobs) {
  BusyWorker w;
  // Long enough for the destructor to raise the stop flag before the running job ends.
  std::thread releaser = w.release_later(300);
  w.pool.reset();  // waits for the running job, never starts the queued ones
  releaser.join();
  EXPECT_EQ(w.finished, 1);
  EXPECT_EQ(w.queued_ran, 0);
}

TEST(ThreadPool, ClearDropsQueuedJobsAndRunningOnesCanBeAwaited) {
  BusyWorker w;
  w.pool->Clear();
  std::thread releaser = w.release_later(50);
  w.pool->WaitForRunningJobs();
  EXPECT_EQ(w.finished, 1);
  releaser.join();
  // The worker carries on with new work; the cleared jobs never come back.
  std::atomic<int> after{0};
  w.pool->EnqueueBatch({[&] { ++after; }});
  wait_until(after, 1);
  w.pool->WaitForRunningJobs();
  EXPECT_EQ(w.queued_ran, 0);
}

TEST(ThreadPool, WorkersArePinnedToTheSlowestGroup) {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  if (n < 2 || !CPU_ISSET(0, &own)) GTEST_SKIP() << "needs two CPUs, cpu0 usable";
  // cpu0 is the only little core of the fake device.
  std::vector<int> khz(n, 2000000);
  khz[0] = 1000000;
  const std::string root = fakecpufreq::tree("pool-sysfs", khz);
  nolktest::LogCapture log;
  std::vector<int> seen(2, -1);
  std::atomic<int> done{0};
  {
    qel::ThreadPool pool(root);
    pool.Start(2, false, 2);
    std::vector<std::function<void()>> batch;
    for (int i = 0; i < 2; ++i) {
      batch.push_back([&, i] {
        cpu_set_t mask;
        sched_getaffinity(0, sizeof(mask), &mask);
        seen[i] = CPU_COUNT(&mask) == 1 && CPU_ISSET(0, &mask) ? 0 : CPU_COUNT(&mask);
        ++done;
      });
    }
    pool.EnqueueBatch(batch);
    wait_until(done, 2);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 0}));
  EXPECT_TRUE(log.contains("ThreadLoop: thread-0 set affinity to cpu")) << log.dump();
  EXPECT_TRUE(log.contains("ThreadLoop: thread-1 set affinity to cpu"));
  EXPECT_TRUE(log.contains("setSchedAffinity: sched_getaffinity = [1, 0, 0, 0, 0, 0, 0, 0]"));
}

}  // namespace
