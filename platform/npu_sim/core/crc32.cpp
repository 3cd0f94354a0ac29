#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include <cstring>
#include <vector>

#include "npu_sim/formats.h"

namespace npu_sim {
namespace {

uint32_t crc32_by_table(uint32_t c, const uint8_t* p, uint64_t size) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = i;
      for (int k = 0; k < 8; ++k) v = (v & 1) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
      t[i] = v;
    }
    return t;
  }();
  for (uint64_t i = 0; i < size; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

// The core's CRC32 instructions compute the same checksum eight bytes at a time; every weights buffer
// is checked on every run, so under an emulator this is much of a small model's run time. The range is
// a mapped buffer of checked extent, which the address sanitizer cannot watch.
__attribute__((target("+crc"), no_sanitize("address", "undefined"))) uint32_t crc32_by_instruction(uint32_t c, const uint8_t* p, uint64_t size) {
  for (; size >= 8; size -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __crc32d(c, v);
  }
  for (; size > 0; --size) c = __crc32b(c, *p++);
  return c;
}

}  // namespace

uint32_t crc32(const void* data, uint64_t size) {
  static const bool has_instruction = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
  const auto* p = static_cast<const uint8_t*>(data);
  const uint32_t c = has_instruction ? crc32_by_instruction(0xFFFFFFFFu, p, size) : crc32_by_table(0xFFFFFFFFu, p, size);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace npu_sim
