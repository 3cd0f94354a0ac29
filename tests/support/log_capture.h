// Captures the log lines written through the Android log stand-in while an instance is alive. Worker
// threads of the code under test may log while the test reads the capture, so every access is locked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace nolktest {

struct LogLine {
  int priority;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A snapshot of the lines captured so far.
  std::vector<LogLine> lines() const;
  void clear();
  // True when some captured line's text contains `needle`.
  bool contains(const std::string& needle) const;
  // True when some captured error line's text contains `needle` (any error line for an empty needle).
  bool containsError(const std::string& needle = "") const;
  // Number of captured lines whose text contains `needle`.
  int count(const std::string& needle) const;
  // The captured texts in order.
  std::vector<std::string> texts() const;
  // All captured texts, one per line, for failure messages.
  std::string dump() const;

 private:
  static void sink(int prio, const char* tag, const char* text, void* user);
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace nolktest
