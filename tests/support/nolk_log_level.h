// Sets the engine's global log level for one scope and restores the previous level afterwards
// (tests linking libnolk_llm only).
#pragma once

#include "base/log/nolk_log.h"

namespace nolktest {

class NolkLogLevel {
 public:
  explicit NolkLogLevel(int level) : saved_(*nolkllm::getLogLevel()) { *nolkllm::getLogLevel() = level; }
  ~NolkLogLevel() { *nolkllm::getLogLevel() = saved_; }
  NolkLogLevel(const NolkLogLevel&) = delete;
  NolkLogLevel& operator=(const NolkLogLevel&) = delete;

 private:
  int saved_;
};

}  // namespace nolktest
