// The worker pool: batch order, clearing, stopping with queued jobs, gates opened by the last job of
// a batch, pinning chosen from a fake cpufreq tree, and a worker the system refuses.
#include "llm_backend/htp/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "llm_backend/common/thread_start.h"
#include "llm_backend/htp/binary_gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/process_census.h"

namespace qel {
namespace {

void wait_until(const std::atomic<int>& value, int target) {
  while (value.load() < target) std::this_thread::yield();
}

TEST(ThreadPool, BatchRunsInListOrderOnOneWorker) {
  for (bool spin : {false, true}) {
    std::vector<int> order;
    std::atomic<int> done{0};
    {
      ThreadPool pool;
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

TEST(ThreadPool, ZeroThreadsMeansOnePerHardwareThread) {
  ThreadPool pool;
  pool.Start(0, false, 0);
  EXPECT_EQ(pool.size(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(ThreadPool, ARefusedWorkerJoinsTheStartedOnes) {
  const int threads = nolktest::baseline_thread_count();
  ThreadPool pool;
  nolktest::LogCapture log;
  limit_thread_starts(1);
  EXPECT_FALSE(pool.Start(3, false, 0));
  limit_thread_starts(-1);
  EXPECT_TRUE(log.contains("Start: failed to start a thread")) << log.dump();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(nolktest::thread_count_settled(threads), threads);
}

// One worker busy with a job that runs until released; more jobs queued behind it.
struct BusyWorker {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  std::atomic<int> queued_ran{0};
  std::unique_ptr<ThreadPool> pool = std::make_unique<ThreadPool>();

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

TEST(ThreadPool, LastJobOfABatchOpensTheGate) {
  // The inference thread closes the gate and counts the batch; the job that brings the count to 0
  // opens it on a worker thread, and passing the gate sees every job's work.
  ThreadPool pool;
  pool.Start(3, false, 0);
  BinaryGate gate;
  std::atomic<int> pending{0};
  for (int round = 0; round < 20; ++round) {
    std::vector<int> cells(6, 0);
    gate.pass();
    gate.close();
    pending += static_cast<int>(cells.size());
    std::vector<std::function<void()>> batch;
    for (size_t i = 0; i < cells.size(); ++i) {
      batch.push_back([&, i] {
        cells[i] = round + 1;
        if (--pending <= 0) gate.open();
      });
    }
    pool.EnqueueBatch(batch);
    gate.pass();
    EXPECT_TRUE(gate.is_open());
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(cells, std::vector<int>(6, round + 1));
  }
}

TEST(ThreadPool, WorkersArePinnedToTheSlowestGroup) {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  if (n < 2 || !CPU_ISSET(0, &own)) GTEST_SKIP() << "needs two CPUs, cpu0 usable";
  // cpu0 is the only little core of the fake device.
  std::string root = nolktest::scratchDir() + "/pool-sysfs";
  for (int cpu = 0; cpu < n; ++cpu) {
    std::filesystem::path p(root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/cpuinfo_max_freq");
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << (cpu == 0 ? 1000000 : 2000000) << "\n";
  }
  nolktest::LogCapture log;
  std::vector<int> seen(2, -1);
  std::atomic<int> done{0};
  {
    ThreadPool pool(root);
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
}  // namespace qel
