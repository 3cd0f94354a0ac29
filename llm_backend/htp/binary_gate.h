// A gate that one thread closes and another opens: the per-graph barrier between the inference step
// and the cache-update jobs of that graph. Unlike a mutex it has no owner. A job that fails marks the
// gate, so the step that passes it next learns that the windows behind it are not what it expects.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qel {

class BinaryGate {
 public:
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the gate is open and goes through, leaving it open.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  void mark_failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  // Whether a job failed since the mark was last cleared (by a reset).
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  void clear_failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  bool failed_ = false;
};

}  // namespace qel
