/*
 * Builds the inputs and expected outputs that the int8 assembly kernel tests share: seeded random
 * bytes with forced extremes, sealed guarded copies of byte and int32 vectors, three per-channel
 * requantisation sets, a repacking of 8x8 weight taps, and a byte comparison that also reports
 * damaged sentinels. Expected bytes come from nolkref::requantizeInt8.
 */
#include "int8_kernel_io.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "reference/quant_reference.h"

namespace nolktest {
namespace {

// At most this many mismatched bytes are printed; reported keeps counting past it.
constexpr int kMaxReported = 8;

// Copies size bytes to the start of the buffer and only then seals it, so the copy has to come
// first.
GuardedBuffer& filled(GuardedBuffer& buffer, const void* bytes, size_t size) {
  std::copy(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size, buffer.data());
  buffer.seal();
  return buffer;
}

}  // namespace

std::vector<int8_t> dotTileOrder(const std::vector<int8_t>& w) {
  std::vector<int8_t> packed(w.size());
  // A trailing part of w shorter than 64 bytes stays zero. Example: i = 5, o = 6 reads byte 46 and
  // writes byte (1 * 2 + 1) * 16 + 2 * 4 + 1 = 57.
  for (size_t tap = 0; tap < w.size() / 64; ++tap) {
    for (int i = 0; i < 8; ++i) {
      for (int o = 0; o < 8; ++o) {
        packed[tap * 64 + ((i / 4) * 2 + o / 4) * 16 + (o % 4) * 4 + i % 4] = w[tap * 64 + 8 * i + o];
      }
    }
  }
  return packed;
}

std::vector<int8_t> randomInt8(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> v(count);
  for (int8_t& x : v) {
    const uint32_t r = rng();
    // Residues 0 and 1 of 16 give the extremes, two draws in sixteen; otherwise the byte is bits 8
    // to 15 of r.
    if (r % 16 == 0) {
      x = -128;
    } else if (r % 16 == 1) {
      x = 127;
    } else {
      x = static_cast<int8_t>(r >> 8);
    }
  }
  return v;
}

// An empty vector still gets a one-byte buffer, and nothing is copied into it.
GuardedInt8::GuardedInt8(const std::vector<int8_t>& bytes) : buffer_(std::max<size_t>(bytes.size(), 1)) {
  filled(buffer_, bytes.data(), bytes.size());
}

GuardedInt32::GuardedInt32(const std::vector<int32_t>& values) : buffer_(values.size() * sizeof(int32_t)) {
  filled(buffer_, values.data(), values.size() * sizeof(int32_t));
}

BlockRequant blockRequant(RequantSet set, uint32_t seed) {
  std::mt19937 rng(seed);
  BlockRequant q;
  if (set == RequantSet::kTypical) {
    for (int o = 0; o < 8; ++o) {
      // Multipliers span 1100000000 to 2099999999, which stays inside int32; biases span -10000 to
      // 10000.
      q.multipliers.push_back(static_cast<int32_t>(1100000000u + rng() % 1000000000u));
      q.shifts.push_back(o == 7 ? 40 : 6 + o);
      q.bias.push_back(static_cast<int32_t>(rng() % 20001) - 10000);
    }
  } else if (set == RequantSet::kTies) {
    q.multipliers = {1 << 20, 1 << 21, 1 << 19, 3 << 19, 1 << 20, 5 << 18, 1 << 21, 1 << 20};
    q.shifts = {1, 1, 2, 1, 3, 1, 2, 1};
    for (int o = 0; o < 8; ++o) q.bias.push_back(static_cast<int32_t>(rng() % 2001) - 1000);
  } else {
    // The kEdges set is fixed, so the seed has no effect on it.
    q.multipliers = {0, 1, 1 << 30, 2147483647, 1 << 30, 2147483647, 1518500250, 1 << 30};
    q.shifts = {0, 1, 30, 31, 0, -2, 40, 1};
    q.bias = {1 << 30, -(1 << 30), 2147483647, -2147483647 - 1, 7, -7, 123456, -1};
  }
  return q;
}

int8_t expectedByte(int64_t acc, const BlockRequant& q, int o, int32_t output_zero_point) {
  return static_cast<int8_t>(nolkref::requantizeInt8(acc, q.bias[o], q.multipliers[o], q.shifts[o], output_zero_point));
}

std::string bytesProblems(const SentinelBuffer& dst, const std::vector<int8_t>& expected) {
  std::ostringstream out;
  int reported = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const int got = static_cast<int8_t>(dst.data()[i]);
    if (got != expected[i] && reported++ < kMaxReported) {
      out << "byte " << i << ": " << got << ", expected " << int{expected[i]} << "\n";
    }
  }
  const std::string damage = dst.damage();
  if (!damage.empty()) out << "sentinels written: " << damage << "\n";
  return out.str();
}

}  // namespace nolktest
