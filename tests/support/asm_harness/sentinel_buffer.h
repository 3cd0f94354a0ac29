// Output memory for assembly kernel tests: the bytes a kernel may write, pre-filled with a fill byte and
// framed on both sides by sentinel bytes, so a write outside them is seen. Whether the kernel wrote every
// byte it should is the test's comparison of the contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nolktest {

class SentinelBuffer {
 public:
  // The bytes start 16-byte aligned.
  explicit SentinelBuffer(size_t bytes, uint8_t fill = 0xA5);

  uint8_t* data() { return storage_.data() + kFrame; }
  const uint8_t* data() const { return storage_.data() + kFrame; }
  size_t size() const { return bytes_; }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(data());
  }
  // Empty while both frames are intact; otherwise the offsets (relative to data()) of the written
  // sentinel bytes.
  std::string damage() const;

 private:
  static constexpr size_t kFrame = 64;
  static uint8_t sentinelAt(size_t i) { return static_cast<uint8_t>(i * 37 + 11); }
  size_t bytes_;
  std::vector<uint8_t> storage_;
};

}  // namespace nolktest
