// "Records" mode of the simulator, used by the HTP front: instead of numbers, every cached position
// holds a self-describing record, and the next token is a hash of exactly the (token, position) pairs
// the mask lets a row see. A misplaced, stale or padding cache entry is named precisely or changes the
// token.
//
// Record of one position of one head (d bytes, d >= 8): byte 0 magic (0xA5 key, 0x5A value), byte 1
// global layer, byte 2 head, bytes 3-4 token (0xFFFF: padding row), bytes 5-6 position, byte 7 checksum
// of bytes 0-6, then a pattern of all of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu_sim {

constexpr uint16_t kPaddingToken = 0xFFFF;

struct Visible {
  int token;
  int position;
  bool operator==(const Visible& o) const { return token == o.token && position == o.position; }
};

enum class RecordCheck { kValid, kZero, kCorrupt };

void write_record(uint8_t* bytes, int d, bool value, int layer, int head, int token, int position);
// Decodes a record read into `bytes`; kValid fills token and position.
RecordCheck read_record(const uint8_t* bytes, int d, bool value, int layer, int head, Visible* out);

// Hash of a visible sequence (SplitMix64 steps over its 32-bit words).
uint64_t visible_hash(const std::vector<Visible>& visible);

// The next token of a row: 3 + (mix of seed, LoRA salt and the visible hash) mod (vocab_limit - 3).
int records_next_token(uint64_t seed, uint64_t salt, uint64_t hash, int vocab_limit);

// Word i of token t's row in a simulator embedding table (rows of E 16-bit words).
uint16_t embedding_word(int token, int i);

// The rotary tables the HTP graphs are fed from: cos(p * theta_i) and sin(p * theta_i) with
// theta_i = 1 / 10000^(i/64), p < 2048, i < 64, in single precision.
float rope_cos(int p, int i);
float rope_sin(int p, int i);
constexpr int kRopeRows = 2048;
constexpr int kRopeWidth = 64;

// Quantised 16-bit io values: q = round(x / scale) + |offset| (halves away from zero, clamped to
// 0..65535); real = (q - |offset|) * scale.
uint16_t quantize_u16(float x, float scale, int offset);
float dequantize_u16(uint16_t q, float scale, int offset);

}  // namespace npu_sim
