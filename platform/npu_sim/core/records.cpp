/*
 * Builds and checks the self-describing cache records, hashes visible sequences into next tokens,
 * and supplies the simulator's embedding words, RoPE values and 16-bit quantisation. read_record
 * takes the token and position from the bytes and regenerates the record with write_record. It
 * then compares the two, so any byte that disagrees with its own header marks the record corrupt.
 */
#include "core/records.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace npu_sim {
namespace {

// The sum is truncated to 8 bits, so each byte mixes every identifier with its own index.
uint8_t pattern(int layer, int head, int token, int position, int i, bool value) {
  return static_cast<uint8_t>(layer * 29 + head * 13 + token * 7 + position * 3 + i * 11 + (value ? 101 : 0));
}

uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// Layer and head keep only their low byte, and token and position are stored little-endian in two
// bytes each. Byte 7 is 0x3C plus bytes 0-6, modulo 256.
void write_record(uint8_t* b, int d, bool value, int layer, int head, int token, int position) {
  b[0] = value ? 0x5A : 0xA5;
  b[1] = static_cast<uint8_t>(layer);
  b[2] = static_cast<uint8_t>(head);
  b[3] = static_cast<uint8_t>(token & 0xFF);
  b[4] = static_cast<uint8_t>((token >> 8) & 0xFF);
  b[5] = static_cast<uint8_t>(position & 0xFF);
  b[6] = static_cast<uint8_t>((position >> 8) & 0xFF);
  int sum = 0x3C;
  for (int i = 0; i < 7; ++i) sum += b[i];
  b[7] = static_cast<uint8_t>(sum);
  for (int i = 8; i < d; ++i) b[i] = pattern(layer, head, token, position, i, value);
}

RecordCheck read_record(const uint8_t* b, int d, bool value, int layer, int head, Visible* out) {
  bool zero = true;
  // An all-zero record reports kZero, meaning never written, before any decoding is attempted.
  for (int i = 0; i < d && zero; ++i) zero = b[i] == 0;
  if (zero) return RecordCheck::kZero;
  int token = b[3] | (b[4] << 8), position = b[5] | (b[6] << 8);
  uint8_t expect[256];
  // The regeneration and comparison cover at most the first 256 bytes, which is the size of
  // expect.
  write_record(expect, d < 256 ? d : 256, value, layer, head, token, position);
  if (std::memcmp(expect, b, d < 256 ? d : 256) != 0) return RecordCheck::kCorrupt;
  out->token = token;
  out->position = position;
  return RecordCheck::kValid;
}

uint64_t visible_hash(const std::vector<Visible>& visible) {
  // Seeding with the count keeps sequences of different lengths apart. Each step places the token
  // in the high 32 bits and the position in the low 32.
  uint64_t h = splitmix(visible.size());
  for (const Visible& v : visible) h = splitmix(h ^ (static_cast<uint64_t>(v.token) << 32 | static_cast<uint32_t>(v.position)));
  return h;
}

int records_next_token(uint64_t seed, uint64_t salt, uint64_t hash, int vocab_limit) {
  uint64_t mixed = splitmix(seed ^ splitmix(salt) ^ hash);
  // The result lies in 3..vocab_limit - 1; for example, vocab_limit 10 gives 3 + mixed % 7.
  // vocab_limit must exceed 3.
  return 3 + static_cast<int>(mixed % static_cast<uint64_t>(vocab_limit - 3));
}

uint16_t embedding_word(int token, int i) {
  if (i == 0) return static_cast<uint16_t>(token);
  if (i == 1) return static_cast<uint16_t>(token ^ 0xA5A5);
  return static_cast<uint16_t>(token * 131 + i * 17 + 7);
}

float rope_cos(int p, int i) {
  float theta = 1.0f / powf(10000.0f, static_cast<float>(i) / 64.0f);
  return cosf(static_cast<float>(p) * theta);
}

float rope_sin(int p, int i) {
  float theta = 1.0f / powf(10000.0f, static_cast<float>(i) / 64.0f);
  return sinf(static_cast<float>(p) * theta);
}

uint16_t quantize_u16(float x, float scale, int offset) {
  // Only |offset| is used; for example, x 1.0, scale 0.5 and offset -100 give 2 + 100 = 102. The
  // negated test also maps NaN to 0.
  float q = std::round(x / scale) + static_cast<float>(std::llabs(offset));
  if (!(q > 0.0f)) return 0;
  if (q > 65535.0f) return 65535;
  return static_cast<uint16_t>(q);
}

float dequantize_u16(uint16_t q, float scale, int offset) {
  // This inverts quantize_u16: 102 with scale 0.5 and offset -100 gives (102 - 100) x 0.5 = 1.0.
  return (static_cast<float>(q) - static_cast<float>(std::llabs(offset))) * scale;
}

}  // namespace npu_sim
