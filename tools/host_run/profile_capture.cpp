/*
 * Installs itself as the log sink for its whole lifetime and scans every message for the CPU
 * runtime's profile print. A rule line opens a print or closes it, and closing copies the reading
 * into accumulated_, so accumulated() only ever shows a complete print. The "total time =" line
 * switches to the since-previous section, whose entries are ignored.
 */
#include "tools/host_run/profile_capture.h"

#include <android/log.h>
#include <android/log_capture.h>

#include <cstdlib>
#include <cstring>

namespace nolktools {
namespace {

constexpr char kProfilerPrefix[] = "Func: printTimeProfiling() --- ";
constexpr char kCostMarker[] = "] cost time = ";

void sink(int prio, const char* tag, const char* text, void* user) {
  static_cast<ProfileCapture*>(user)->onMessage(prio, tag, text);
}

}  // namespace

ProfileCapture::ProfileCapture(bool show_log) : show_log_(show_log) { android_log_set_sink(sink, this); }

// Clears the sink so that no later message reaches the destroyed object.
ProfileCapture::~ProfileCapture() { android_log_set_sink(nullptr, nullptr); }

void ProfileCapture::onMessage(int prio, const char* tag, const char* text) {
  if (show_log_) {
    android_log_write_default(prio, tag, text);
  } else {
    ++held_back_;
    // Profiler lines logged at error level or above are not taken for errors.
    if (prio >= ANDROID_LOG_ERROR && std::strstr(text, kProfilerPrefix) == nullptr) {
      last_error_ = std::string(tag) + ": " + text;
      if (!last_error_.empty() && last_error_.back() == '\n') last_error_.pop_back();
    }
  }
  // The profile is read whether the message was shown or held back.
  readProfileLine(text);
}

void ProfileCapture::readProfileLine(const char* text) {
  const char* body = std::strstr(text, kProfilerPrefix);
  if (body == nullptr) return;
  body += sizeof(kProfilerPrefix) - 1;
  if (body[0] == '-') {  // a rule opens or closes one print
    if (state_ == State::kOutside) {
      state_ = State::kAccumulated;
      reading_.clear();
    } else {
      state_ = State::kOutside;
      accumulated_ = reading_;
    }
  } else if (std::strncmp(body, "total time = ", 13) == 0) {
    state_ = State::kSincePrevious;
  } else if (const char* cost = std::strstr(body, kCostMarker); body[0] == '[' && cost != nullptr) {
    if (state_ == State::kAccumulated) {
      // A line such as "[conv1] cost time = 1.25" stores 1.25 under "conv1"; strtod stops at any
      // text after the number.
      reading_[std::string(body + 1, cost)] = std::strtod(cost + sizeof(kCostMarker) - 1, nullptr);
    }
  }
}

}  // namespace nolktools
