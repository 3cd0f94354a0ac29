#include "llm_backend/apu/apu_descramble.h"

#include <random>

#include "llm_backend/apu/apu_io_log.h"

namespace qel {
namespace {

constexpr size_t kKeyWords = 128;

}  // namespace

bool descrambleModelGraph(char* buffer, size_t length, uint64_t seed) {
  std::mt19937_64 gen(seed);
  uint64_t key[kKeyWords];
  for (uint64_t& k : key) k = gen();
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer);
  const size_t words = length / 8;
  // Words are little-endian whatever the host's order; the tail takes key word 0's low bytes.
  for (size_t i = 0; i < words; ++i) {
    const uint64_t k = key[i % kKeyWords];
    for (size_t b = 0; b < 8; ++b) bytes[i * 8 + b] ^= static_cast<unsigned char>(k >> (8 * b));
  }
  for (size_t b = 0; b < length % 8; ++b) bytes[words * 8 + b] ^= static_cast<unsigned char>(key[0] >> (8 * b));
  APU_IO_LOGD("decrypt model success.");
  return true;
}

}  // namespace qel
