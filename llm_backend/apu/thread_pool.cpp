/*
 * A worker pool whose threads are pinned to a tier of CPUs ranked by maximum frequency. Start
 * reads each CPU's frequency, ranks the CPUs, picks some by mode and starts workers that pin
 * themselves; ThreadLoop then takes tasks from the shared queue under mutex_. Workers wait either
 * by spinning on queued_ or by sleeping on cv_, chosen per Start. Stop sets stop_, wakes and joins
 * every worker, and the destructor calls it.
 */
#include "llm_backend/apu/thread_pool.h"

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/thread_start.h"

namespace qel {

namespace {

std::string cpu_path(const std::string& root, const char* format, int cpu) {
  char path[128];
  std::snprintf(path, sizeof(path), format, cpu);
  return root + path;
}

float ghz(int khz) { return static_cast<float>(khz) / 1000000.0f; }

constexpr int kMaskCpus = 1024;

}  // namespace

int getMaxFreqKHZ(int cpu, const std::string& sysfs_root) {
  // Time-in-state lists one "frequency time" pair per line; the global statistics path is tried
  // before the per-CPU one.
  FILE* f = std::fopen(cpu_path(sysfs_root, "/sys/devices/system/cpu/cpufreq/stats/cpu%d/time_in_state", cpu).c_str(), "rb");
  if (!f) f = std::fopen(cpu_path(sysfs_root, "/sys/devices/system/cpu/cpu%d/cpufreq/stats/time_in_state", cpu).c_str(), "rb");
  if (f) {
    int max_freq = 0;
    while (!std::feof(f)) {
      int freq = 0;
      // The maximum is taken before the conversion check, which is harmless because freq starts at
      // 0; an empty file gives 0.
      int converted = std::fscanf(f, "%d %*d", &freq);
      max_freq = std::max(max_freq, freq);
      if (converted != 1) break;
    }
    std::fclose(f);
    return max_freq;
  }
  f = std::fopen(cpu_path(sysfs_root, "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", cpu).c_str(), "rb");
  if (!f) return -1;
  int max_freq = -1;
  int converted = std::fscanf(f, "%d", &max_freq);
  std::fclose(f);
  if (converted == 1) return max_freq;
  QEL_LOGE("%s: Unable to get cpuinfo_max_freq!", "getMaxFreqKHZ");
  return -1;
}

CpuRanking sortCPUIdsByMaxFreq(const std::vector<int>& freqs) {
  CpuRanking r;
  r.freqs = freqs;
  int n = static_cast<int>(freqs.size());
  for (int i = 0; i < n; ++i) r.ids.push_back(i);
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (r.freqs[i] < r.freqs[j]) {
        std::swap(r.freqs[i], r.freqs[j]);
        std::swap(r.ids[i], r.ids[j]);
      }
    }
  }
  // A CPU whose frequency is unknown (-1) sorts last and counts among the slowest.
  int fmax = r.freqs[0];
  int fmin = r.freqs[n - 1];
  if (fmax == fmin) {
    QEL_LOGD("%s: %d cores : %0.2f GHz\n", "sortCPUIdsByMaxFreq", n, ghz(fmax));
    return r;
  }
  while (r.freqs[r.big] > fmin) ++r.big;
  // A second CPU at the top frequency means there is no lone prime CPU; sorted 3.0, 2.4, 2.4, 1.8
  // GHz instead gives big 3 and prime 1.
  if (r.freqs[1] == fmax) {
    QEL_LOGD("%s:\n %d big cores : %0.2f GHz\n %d little cores : %0.2fGhz", "sortCPUIdsByMaxFreq", r.big, ghz(fmax),
             n - r.big, ghz(fmin));
  } else {
    r.prime = 1;
    QEL_LOGD("%s:\n %d big cores : %0.2f GHz\n %d mid cores : %0.2f GHz\n %d little cores : %0.2fGhz",
             "sortCPUIdsByMaxFreq", 1, ghz(fmax), r.big - 1, ghz(r.freqs[1]), n - r.big, ghz(fmin));
  }
  return r;
}

std::vector<int> selectCpus(const CpuRanking& ranking, int mode) {
  // With that ranking, mode 1 keeps the three slower CPUs and mode 2 keeps only the 1.8 GHz one.
  int skip = mode == 1 ? ranking.prime : mode == 2 ? ranking.big : 0;
  return std::vector<int>(ranking.ids.begin() + skip, ranking.ids.end());
}

bool setSchedAffinity(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : cpus)
    if (cpu >= 0 && cpu < kMaskCpus) CPU_SET(cpu, &mask);
  // Affinity is set on the calling thread's id, so each worker pins itself.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (sched_setaffinity(tid, sizeof(mask), &mask) != 0) {
    QEL_LOGE("%s: sched_setaffinity error %d\n", "setSchedAffinity", errno);
    return false;
  }
  cpu_set_t actual;
  CPU_ZERO(&actual);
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
  int n = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> cpus;
  if (n <= 0) {
    QEL_LOGE("%s: failed to get sorted cpu-ids", "Start");
  } else {
    std::vector<int> freqs;
    for (int cpu = 0; cpu < n; ++cpu) freqs.push_back(getMaxFreqKHZ(cpu, sysfs_root_));
    cpus = selectCpus(sortCPUIdsByMaxFreq(freqs), mode);
  }
  // A thread count of 0 means one worker per hardware thread; if that count is unknown as well, no
  // worker starts and Start still returns true.
  int count = threads != 0 ? threads : n;
  for (int i = 0; i < count; ++i) {
    if (!start_thread(workers_, "Start", ThreadLoop, this, i, cpus)) {
      // Stop joins the workers already started, so a failed Start leaves none running.
      Stop();
      return false;
    }
    size_.store(static_cast<int>(workers_.size()));
  }
  return true;
}

void ThreadPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting stop_ under the mutex keeps a worker that is between its predicate check and its
    // wait from missing the notify.
    stop_.store(true);
  }
  cv_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  size_.store(0);
}

bool ThreadPool::WaitForWork() {
  if (spin_) {
    while (queued_.load() == 0) {
      if (stop_.load()) return false;
      sched_yield();
    }
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !tasks_.empty() || stop_.load(); });
  }
  // stop_ wins over pending work: once it is set, the worker leaves even if tasks remain queued.
  return !stop_.load();
}

void ThreadPool::ThreadLoop(ThreadPool* pool, int index, std::vector<int> cpus) {
  if (!cpus.empty()) {
    if (setSchedAffinity(cpus))
      QEL_LOGD("%s: thread-%d set affinity to cpu", "ThreadLoop", index);
    else
      QEL_LOGE("%s: thread-%d set affinity for cpu failed", "ThreadLoop", index);
  }
  while (pool->WaitForWork()) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(pool->mutex_);
      if (!pool->tasks_.empty()) {
        task = std::move(pool->tasks_.front());
        pool->tasks_.pop_front();
        // queued_ mirrors the queue length for the spinning workers, which read it without the
        // mutex.
        pool->queued_.store(pool->tasks_.size());
      }
    }
    // The task runs outside the lock; task stays empty when another worker emptied the queue
    // first.
    if (task) task();
  }
}

}  // namespace qel
