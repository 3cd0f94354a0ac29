/*
 * Start ranks the CPUs by maximum frequency, picks a set by mode and starts workers that pin
 * themselves to it. Tasks go into a mutex-guarded deque that workers take from the front. queued_
 * mirrors the deque's length so spinning workers can poll without the mutex, running_ counts taken
 * tasks so WaitForRunningJobs can wait them out after a Clear, and stop_ ends every worker after
 * its current task. Sleeping workers wake through cv_, which enqueues and Stop notify.
 */
#include "llm_backend/common/thread_pool.h"

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "base/utils/entry_guard.h"
#include "llm_backend/common/cpu_ranking.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/thread_start.h"

namespace qel {

namespace {

constexpr int kMaskCpus = 1024;

}  // namespace

bool setSchedAffinity(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : cpus)
    if (cpu >= 0 && cpu < kMaskCpus) CPU_SET(cpu, &mask);
  // Pins the calling thread by its own id, so each worker pins only itself.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (sched_setaffinity(tid, sizeof(mask), &mask) != 0) {
    QEL_LOGE("%s: sched_setaffinity error %d\n", "setSchedAffinity", errno);
    return false;
  }
  cpu_set_t actual;
  CPU_ZERO(&actual);
  // Reads back the calling thread's mask (pid 0) to log what the kernel applied for CPUs 0-7.
  if (sched_getaffinity(0, sizeof(actual), &actual) != 0) {
    QEL_LOGE("%s: sched_getaffinity error %d\n", "setSchedAffinity", errno);
    return false;
  }
  QEL_LOGD("%s: sched_getaffinity = [%d, %d, %d, %d, %d, %d, %d, %d]", "setSchedAffinity", CPU_ISSET(0, &actual),
           CPU_ISSET(1, &actual), CPU_ISSET(2, &actual), CPU_ISSET(3, &actual), CPU_ISSET(4, &actual),
           CPU_ISSET(5, &actual), CPU_ISSET(6, &actual), CPU_ISSET(7, &actual));
  return true;
}

ThreadPool::~ThreadPool() { Stop(); }

bool ThreadPool::Start(int threads, bool spin, int mode) {
  spin_ = spin;
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> cpus;
  // cpus stays empty here, so the workers run unpinned.
  if (n <= 0) {
    QEL_LOGE("%s: failed to get sorted cpu-ids", "Start");
  } else {
    std::vector<int> freqs;
    for (int cpu = 0; cpu < n; ++cpu) freqs.push_back(getMaxFreqKHZ(cpu, sysfs_root_));
    cpus = selectCpus(sortCPUIdsByMaxFreq(freqs), mode);
  }
  // With the CPU count unknown (0) one worker still runs, so posted tasks always end.
  const int count = threads != 0 ? threads : std::max(n, 1);
  for (int i = 0; i < count; ++i) {
    if (!start_thread(workers_, "Start", &ThreadPool::ThreadLoop, this, i, cpus)) {
      Stop();
      return false;
    }
    // size_ follows each successful start; after a failure Stop resets it to 0.
    size_.store(static_cast<int>(workers_.size()));
  }
  return true;
}

bool ThreadPool::EnqueueBatch(const std::vector<std::function<void()>>& jobs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Marks where this batch starts, so a failed copy removes only this batch and not earlier
    // tasks.
    const size_t before = tasks_.size();
    try {
      tasks_.insert(tasks_.end(), jobs.begin(), jobs.end());
    } catch (...) {
      // No worker saw the partial batch (the mutex is held): it goes as a whole.
      tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(before), tasks_.end());
      QEL_LOGE("%s: cannot queue %d jobs: %s", "EnqueueBatch", static_cast<int>(jobs.size()),
               nolkguard::caughtText());
      return false;
    }
    queued_.store(tasks_.size());
  }
  // notify_all after the lock is released, since one batch can feed every worker.
  cv_.notify_all();
  return true;
}

void ThreadPool::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.clear();
  queued_.store(0);
}

void ThreadPool::WaitForRunningJobs() const {
  while (running_.load() > 0) sched_yield();
}

void ThreadPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so a sleeping-path worker cannot check its predicate, miss this store
    // and then sleep past the notify.
    stop_.store(true);
  }
  cv_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  size_.store(0);
}

bool ThreadPool::WaitForWork() {
  if (spin_) {
    // Spinning workers poll queued_ without the mutex, so it must mirror the deque's length after
    // every change.
    while (queued_.load() == 0) {
      if (stop_.load()) return false;
      sched_yield();
    }
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !tasks_.empty() || stop_.load(); });
  }
  // Stop wins over work: a worker woken with tasks still queued leaves them.
  return !stop_.load();
}

void ThreadPool::run_task(int index, std::function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {
    // Anything let out here would end the process from a thread the host never started.
    QEL_LOGE("%s: thread-%d job failed: %s", "ThreadLoop", index, nolkguard::caughtText());
  }
  // Destroying the task here releases its captures before running_ drops, so WaitForRunningJobs
  // also waits for them.
  task = nullptr;
}

void ThreadPool::ThreadLoop(int index, std::vector<int> cpus) {
  if (!cpus.empty()) {
    if (setSchedAffinity(cpus))
      QEL_LOGD("%s: thread-%d set affinity to cpu", "ThreadLoop", index);
    else
      QEL_LOGE("%s: thread-%d set affinity for cpu failed", "ThreadLoop", index);
  }
  while (WaitForWork()) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) continue;  // another worker took it first
      task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size());
      ++running_;  // under the mutex, so a Clear never misses a task in flight
    }
    run_task(index, task);
    --running_;
  }
}

}  // namespace qel
