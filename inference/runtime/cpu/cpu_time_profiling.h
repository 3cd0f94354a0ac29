// Per-key wall-clock timing of a net's kernels, printed after every forward.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nolkllm {

class TimeProfiling {
 public:
  virtual ~TimeProfiling() = default;
  virtual void start(const std::string& key) = 0;
  virtual void stop(const std::string& key) = 0;
  virtual void printTimeProfiling() = 0;
};

// Microseconds of the wall clock (CLOCK_REALTIME).
uint64_t wallClockMicros();

// One start time is kept, so a stop measures from the latest start whatever its key. Times accumulate
// over the profiler's whole life; each profiler compares a print with its own previous one, so the nets
// of one process do not mix their profiles.
class CPUTimeProfilng : public TimeProfiling {
 public:
  using Clock = uint64_t (*)();
  explicit CPUTimeProfilng(Clock now = wallClockMicros) : now_(now) {}

  void start(const std::string& key) override;
  void stop(const std::string& key) override;
  // Logs the accumulated milliseconds per key, largest first, then the time per key spent since this
  // profiler's previous print.
  void printTimeProfiling() override;

 private:
  bool enabled_ = true;
  std::map<std::string, float> times_;  // accumulated milliseconds per key
  uint64_t start_us_ = 0;
  uint64_t stop_us_ = 0;
  float total_ = 0.0f;  // accumulated milliseconds over all keys
  std::map<std::string, float> previous_times_;  // times_ at the previous print
  float previous_total_ = 0.0f;                  // total_ at the previous print, 0 before the first
  Clock now_;
};

}  // namespace nolkllm
