// Reads the engine's per-forward profile out of its log: after every forward pass the CPU runtime logs,
// between two rules, the milliseconds accumulated per key since the net was built, then the time per key
// since the previous print. While it lives it is the log's only sink.
#pragma once

#include <map>
#include <string>

namespace nolktools {

class ProfileCapture {
 public:
  // show_log: every message also goes on to stderr as the log writes it. Otherwise messages are held
  // back, counted, and the last error is kept for the report of a failure.
  explicit ProfileCapture(bool show_log);
  ~ProfileCapture();
  ProfileCapture(const ProfileCapture&) = delete;
  ProfileCapture& operator=(const ProfileCapture&) = delete;

  // Accumulated milliseconds per key as of the latest complete print.
  const std::map<std::string, double>& accumulated() const { return accumulated_; }
  int heldBack() const { return held_back_; }
  // The last error message held back ("tag: text"), or empty.
  const std::string& lastError() const { return last_error_; }

  void onMessage(int prio, const char* tag, const char* text);

 private:
  void readProfileLine(const char* text);

  enum class State { kOutside, kAccumulated, kSincePrevious };
  bool show_log_;
  State state_ = State::kOutside;
  std::map<std::string, double> reading_, accumulated_;
  int held_back_ = 0;
  std::string last_error_;
};

}  // namespace nolktools
