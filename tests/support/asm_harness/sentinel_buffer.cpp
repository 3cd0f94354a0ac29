/*
 * Lays out the storage as a 64-byte frame, then the data, then a second frame, and writes a
 * position-dependent sentinel byte into each frame byte. damage() recomputes those bytes and
 * compares.
 */
#include "tests/support/asm_harness/sentinel_buffer.h"

namespace nolktest {

SentinelBuffer::SentinelBuffer(size_t bytes, uint8_t fill) : bytes_(bytes), storage_(bytes + 2 * kFrame, fill) {
  for (size_t i = 0; i < kFrame; ++i) {
    storage_[i] = sentinelAt(i);
    // The second frame uses indices from kFrame on, so its pattern differs from the first frame's.
    storage_[kFrame + bytes + i] = sentinelAt(kFrame + i);
  }
}

std::string SentinelBuffer::damage() const {
  std::string out;
  for (size_t i = 0; i < kFrame; ++i) {
    // Offsets in front of the data are negative: storage byte 63 reports -1.
    if (storage_[i] != sentinelAt(i)) out += " " + std::to_string(static_cast<long>(i) - static_cast<long>(kFrame));
  }
  for (size_t i = 0; i < kFrame; ++i) {
    if (storage_[kFrame + bytes_ + i] != sentinelAt(kFrame + i)) out += " " + std::to_string(bytes_ + i);
  }
  return out.empty() ? out : "written outside the output at byte offsets" + out;
}

}  // namespace nolktest
