#include "bench/llm_model/profile_capture.h"

#include <android/log_capture.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nolkbench {
namespace {

constexpr char kProfilerPrefix[] = "Func: printTimeProfiling() --- ";
constexpr char kCostMarker[] = "] cost time = ";

void sink(int prio, const char* tag, const char* text, void* user) {
  static_cast<ProfileCapture*>(user)->onLine(prio, tag, text);
}

}  // namespace

ProfileCapture::ProfileCapture() { android_log_set_sink(sink, this); }

ProfileCapture::~ProfileCapture() { android_log_set_sink(nullptr, nullptr); }

void ProfileCapture::onLine(int prio, const char* tag, const char* text) {
  const char* body = std::strstr(text, kProfilerPrefix);
  if (body == nullptr) {
    std::fprintf(stderr, "%d/%s: %s\n", prio, tag, text);
    return;
  }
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
      reading_[std::string(body + 1, cost)] = std::strtod(cost + sizeof(kCostMarker) - 1, nullptr);
    }
  }
}

}  // namespace nolkbench
