/*
 * Runs queued jobs on workers pinned to a core group that Start picks from CPUs ranked by maximum
 * frequency. EnqueueBatch appends jobs under the mutex and mirrors the queue length in queued_,
 * which spinning workers poll while sleeping ones wait on the condition variable. A taken job
 * counts in running_ until it is done, so Clear followed by WaitForRunningJobs leaves nothing
 * queued or running.
 */
#include "llm_backend/htp/thread_pool.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/thread_start.h"
#include "llm_backend/htp/cpu_ranking.h"

namespace qel {

namespace {

// Pins the calling thread to `cpus` (ids of 1024 and above are ignored); true on success.
bool setSchedAffinity(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : cpus) {
    // Negative and out-of-range ids are skipped, and an empty resulting mask makes
    // sched_setaffinity fail.
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &mask);
  }
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (sched_setaffinity(tid, sizeof(mask), &mask) != 0) {
    QEL_LOGE("%s: sched_setaffinity error %d\n", "setSchedAffinity", errno);
    return false;
  }
  // The mask is read back so the log shows what the kernel applied, though only CPUs 0 to 7 are
  // printed.
  CPU_ZERO(&mask);
  if (sched_getaffinity(tid, sizeof(mask), &mask) != 0) {
    QEL_LOGE("%s: sched_getaffinity error %d\n", "setSchedAffinity", errno);
    return false;
  }
  QEL_LOGD("%s: sched_getaffinity = [%d, %d, %d, %d, %d, %d, %d, %d]", "setSchedAffinity",
           CPU_ISSET(0, &mask) ? 1 : 0, CPU_ISSET(1, &mask) ? 1 : 0, CPU_ISSET(2, &mask) ? 1 : 0,
           CPU_ISSET(3, &mask) ? 1 : 0, CPU_ISSET(4, &mask) ? 1 : 0, CPU_ISSET(5, &mask) ? 1 : 0,
           CPU_ISSET(6, &mask) ? 1 : 0, CPU_ISSET(7, &mask) ? 1 : 0);
  return true;
}

}  // namespace

ThreadPool::~ThreadPool() { StopWorkers(); }

void ThreadPool::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the mutex so a worker between its predicate check and its sleep cannot
    // miss the wake-up.
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& w : workers_) w.join();
  // Emptying the list lets a second call, such as the destructor after a failed Start, join
  // nothing instead of rejoining threads.
  workers_.clear();
}

bool ThreadPool::Start(uint32_t threads, bool spin, int mode) {
  spin_ = spin;
  const uint32_t n = std::thread::hardware_concurrency();
  // With the hardware thread count unknown (0) one worker still runs, so submitted jobs always end.
  const uint32_t count = threads != 0 ? threads : std::max(n, 1u);
  std::vector<int> cpus;
  // With the count unknown, workers get no core list and stay unpinned.
  if (n == 0) {
    QEL_LOGE("%s: failed to get sorted cpu-ids", "Start");
  } else {
    std::vector<int> freqs;
    for (uint32_t cpu = 0; cpu < n; ++cpu) freqs.push_back(getMaxFreqKHZ(static_cast<int>(cpu), sysfs_root_));
    cpus = cpus_for_mode(sortCPUIdsByMaxFreq(freqs), mode);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!start_thread(workers_, "Start", &ThreadPool::ThreadLoop, this, i, cpus)) {
      StopWorkers();
      return false;
    }
  }
  return true;
}

void ThreadPool::EnqueueBatch(const std::vector<std::function<void()>>& jobs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.insert(jobs_.end(), jobs.begin(), jobs.end());
    queued_ = jobs_.size();
  }
  cv_.notify_all();
}

void ThreadPool::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.clear();
  queued_ = 0;
}

void ThreadPool::WaitForRunningJobs() const {
  while (running_.load() > 0) sched_yield();
}

bool ThreadPool::WaitForWork() {
  if (spin_) {
    while (queued_.load() == 0) {
      if (stop_) return false;
      sched_yield();
    }
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !jobs_.empty() || stop_; });
  }
  // After waking, the stop flag wins even over queued jobs, which are then never run.
  return !stop_;
}

void ThreadPool::ThreadLoop(uint32_t index, std::vector<int> cpus) {
  if (!cpus.empty()) {
    if (setSchedAffinity(cpus)) {
      QEL_LOGD("%s: thread-%d set affinity to cpu", "ThreadLoop", static_cast<int>(index));
    } else {
      QEL_LOGE("%s: thread-%d set affinity for cpu failed", "ThreadLoop", static_cast<int>(index));
    }
  }
  while (WaitForWork()) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.empty()) continue;  // another worker took it first
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_ = jobs_.size();
      ++running_;  // under the mutex, so a Clear never misses a job in flight
    }
    // The job runs outside the mutex so other workers and EnqueueBatch are not held up.
    job();
    // Destroying the callable before running_ drops means WaitForRunningJobs also waits for its
    // captures to be released.
    job = nullptr;
    --running_;
  }
}

}  // namespace qel
