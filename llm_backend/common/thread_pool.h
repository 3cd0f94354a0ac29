// A fixed pool of workers pinned to one frequency tier of the processor's CPUs (ranked from the cpufreq
// files under `sysfs_root`, "" on a device; `Start`'s mode chooses the tier). The APU 3B context posts
// one sampling task per logits row and counts them itself; the HTP model context posts its cache-update
// jobs in batches and, on a reset, drops the queued ones and waits for the running ones.
//
// An exception never leaves a worker: an Enqueue task's reaches its future, and a batch job's, which
// has no one to hand it to, is logged and dropped (a batch job reports its own failure to its waiter).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel {

// Pins the calling thread to `cpus` (ids of 1024 or more are left out); false after a logged failure.
bool setSchedAffinity(const std::vector<int>& cpus);

class ThreadPool {
 public:
  explicit ThreadPool(std::string sysfs_root = "") : sysfs_root_(std::move(sysfs_root)) {}
  // Stops the workers; tasks still queued are destroyed without running.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `threads` workers (one per CPU when 0, none when negative); `spin` makes idle workers poll
  // instead of sleep. False, with the workers already started joined and the pool stopped, when the
  // system refuses a thread.
  bool Start(int threads, bool spin, int mode);

  // Queues f(args...) and wakes one worker. On a stopped pool the task is not queued: it is destroyed
  // with what it captures on return, and its future reports a broken promise.
  template <class F, class... Args>
  auto Enqueue(F&& f, Args&&... args) -> std::future<typename std::invoke_result<F, Args...>::type> {
    using R = typename std::invoke_result<F, Args...>::type;
    auto task = std::make_shared<std::packaged_task<R()>>(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<R> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_.load()) return result;
      tasks_.emplace_back([this, task] {
        if (!stop_.load()) (*task)();
      });
      queued_.store(tasks_.size());
    }
    cv_.notify_one();
    return result;
  }
  // Queues a copy of every job in list order and wakes all workers. False (logged), with nothing
  // queued, when the copies cannot be made.
  bool EnqueueBatch(const std::vector<std::function<void()>>& jobs);
  // Drops the queued tasks; tasks already taken by a worker run on.
  void Clear();
  // Waits until no worker is running a task it has taken.
  void WaitForRunningJobs() const;

  // Lets the running tasks finish and joins the workers; queued tasks are not run.
  void Stop();
  // True once Stop has begun.
  bool stopped() const { return stop_.load(); }
  // The number of running workers: 0 before Start, after Stop and after a failed Start.
  int size() const { return size_.load(); }

 private:
  void ThreadLoop(int index, std::vector<int> cpus);
  // Runs and destroys one task; what it throws is logged.
  static void run_task(int index, std::function<void()>& task) noexcept;
  // Waits for a task or the stop flag; false when the worker must leave.
  bool WaitForWork();

  std::atomic<bool> stop_{false};
  bool spin_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<size_t> queued_{0};  // the queue's length, for polling workers
  std::atomic<int> running_{0};    // tasks taken and not yet finished
  std::atomic<int> size_{0};       // workers_.size(), for callers on other threads
  std::string sysfs_root_;
};

}  // namespace qel
