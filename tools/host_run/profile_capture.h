// Reads the engine's per-forward profile out of its log: after every forward pass the CPU runtime logs,
// between two rules, the milliseconds accumulated per key since the net was built, then the time per key
// since the previous print. Other log lines go on to stderr.
#pragma once

#include <map>
#include <string>

namespace nolkbench {

class ProfileCapture {
 public:
  ProfileCapture();  // installs itself as the log's sink
  ~ProfileCapture();
  ProfileCapture(const ProfileCapture&) = delete;
  ProfileCapture& operator=(const ProfileCapture&) = delete;

  // Accumulated milliseconds per key as of the latest complete print.
  const std::map<std::string, double>& accumulated() const { return accumulated_; }

  void onLine(int prio, const char* tag, const char* text);

 private:
  enum class State { kOutside, kAccumulated, kSincePrevious };
  State state_ = State::kOutside;
  std::map<std::string, double> reading_, accumulated_;
};

}  // namespace nolkbench
