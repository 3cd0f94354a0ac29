// Worker pool of the HTP model context: runs the key/value-cache update jobs off the inference thread,
// its workers pinned to a group of cores chosen by maximum frequency.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel {

class ThreadPool {
 public:
  // `sysfs_root` is where the cpufreq files are read from: "" on a device.
  explicit ThreadPool(std::string sysfs_root = "") : sysfs_root_(std::move(sysfs_root)) {}
  // Stops the workers; jobs still queued are destroyed without running.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `threads` workers (0: one per hardware thread) pinned to the cores of `mode` (see
  // cpus_for_mode). With `spin` they poll the queue instead of sleeping. False, with the workers
  // already started joined, when the system refuses a thread.
  bool Start(uint32_t threads, bool spin, int mode);
  // Queues a copy of every job in list order and wakes the workers.
  void EnqueueBatch(const std::vector<std::function<void()>>& jobs);
  // Drops the queued jobs; jobs already taken by a worker run on.
  void Clear();
  // Waits until no worker is running a job it has taken.
  void WaitForRunningJobs() const;
  size_t size() const { return workers_.size(); }

 private:
  void ThreadLoop(uint32_t index, std::vector<int> cpus);
  // Sets the stop flag, wakes the workers and joins them.
  void StopWorkers();
  // Waits for a queued job or the stop flag; false when the worker must leave.
  bool WaitForWork();

  std::atomic<bool> stop_{false};
  bool spin_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<size_t> queued_{0};   // jobs_.size(), polled by spinning workers without the mutex
  std::atomic<int> running_{0};     // jobs taken and not yet finished
  std::string sysfs_root_;
};

}  // namespace qel
