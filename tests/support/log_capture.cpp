/*
 * Collects log lines while an instance is alive. The constructor installs a static sink with the
 * instance as its user pointer, and the destructor removes the sink. Each sink call appends under
 * mutex_, and every query takes the same lock to copy or scan lines_.
 */
#include "tests/support/log_capture.h"

#include <android/log.h>
#include <android/log_capture.h>

#include <new>

namespace nolktest {

LogCapture::LogCapture() { android_log_set_sink(&LogCapture::sink, this); }

LogCapture::~LogCapture() { android_log_set_sink(nullptr, nullptr); }

void LogCapture::sink(int prio, const char* tag, const char* text, void* user) {
  auto* self = static_cast<LogCapture*>(user);
  // The lock orders lines from concurrent threads and keeps appends from racing with queries.
  std::lock_guard<std::mutex> lock(self->mutex_);
  // A log never throws into the code that writes it: a line that finds no memory is dropped.
  try {
    self->lines_.push_back(LogLine{prio, tag, text});
  } catch (const std::bad_alloc&) {
  }
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// count takes the lock itself, so contains does not lock again.
bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

bool LogCapture::containsError(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& l : lines_) {
    // find with an empty needle returns 0, so any error line matches.
    if (l.priority == ANDROID_LOG_ERROR && l.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

int LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += l.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> LogCapture::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.text);
  return out;
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += std::to_string(l.priority) + " " + l.tag + ": " + l.text + "\n";
  return out;
}

}  // namespace nolktest
