// The uint8 micro-kernels (1x8 and 2x8 GEMMs, the full-window kernel, each with its dot-product twin, the
// dot-product pair over several output blocks, and Tile8x8) against the int64 model, through the assembly
// harness: inputs end at guard pages, outputs sit between sentinels, the calling standard is checked, and
// the twins run where the core has them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/asm/uint8_nc8hw8_kernels.h"
#include "int8_kernel_io.h"
#include "reference/quant_reference.h"
#include "tests/support/asm_harness/abi_call.h"
#include "tests/support/asm_harness/kernel_twins.h"

namespace {

using nolktest::callKernel;
using nolktest::GuardedInt32;
using nolktest::GuardedInt8;
using nolktest::SentinelBuffer;

using Bytes = std::vector<uint8_t>;

// Random bytes where about one in eight is 0 or 255; a non-zero `fill` + 1 gives fill everywhere.
Bytes randomUInt8(size_t count, uint32_t seed, int fill = -1) {
  if (fill >= 0) return Bytes(count, static_cast<uint8_t>(fill));
  std::mt19937 rng(seed);
  Bytes v(count);
  for (uint8_t& x : v) {
    const uint32_t r = rng();
    x = r % 16 == 0 ? 0 : r % 16 == 1 ? 255 : static_cast<uint8_t>(r >> 8);
  }
  return v;
}

std::vector<int8_t> signedBytes(const Bytes& v) { return std::vector<int8_t>(v.begin(), v.end()); }

// a XOR 0x80 = a - 128: the re-centred byte the row and window kernels multiply.
std::vector<int8_t> recentred(const Bytes& v) {
  std::vector<int8_t> r(v.size());
  for (size_t i = 0; i < v.size(); ++i) r[i] = static_cast<int8_t>(v[i] ^ 0x80);
  return r;
}

// One tensor's requantisation and output zero point, with the 8 channel terms and a correction.
struct TensorQuant {
  int32_t multiplier, shift, zo;
  std::vector<int32_t> term;
  int32_t correction, correction1;
};

// Typical scales, exact halves (s = 1), and edges: M = 0, s = 0, 31, 40, a left shift, terms near 2^31.
std::vector<TensorQuant> quantSets(uint32_t seed) {
  std::mt19937 rng(seed);
  auto terms = [&](int32_t span) {
    std::vector<int32_t> t;
    for (int o = 0; o < 8; ++o) t.push_back(static_cast<int32_t>(rng() % (2 * span + 1)) - span);
    return t;
  };
  return {
      {1518500250, 10, 0, terms(20000), 1234, -4321},
      {1 << 20, 1, 128, terms(2000), -77, 55},
      {2147483647, 0, 255, terms(100), 3, -3},
      {0, 31, 7, terms(100), 0, 0},
      {1 << 30, -2, 100, terms(50), -9, 9},
      {1 << 30, 40, 128, {2147483647, -2147483647 - 1, 1 << 30, -(1 << 30), 0, 1, -1, 2}, 2147483647, -5},
  };
}

uint8_t expectedByte(int64_t acc, const TensorQuant& q, int o, int32_t correction) {
  return static_cast<uint8_t>(
      nolkref::requantizeUInt8(acc + correction, q.term[o], q.multiplier, q.shift, q.zo));
}

std::string bytesProblems(const SentinelBuffer& dst, const Bytes& expected) {
  return nolktest::bytesProblems(dst, signedBytes(expected));
}

// Packed order of the GEMMs: per 16-deep step, byte 16 * o + kk = w'[16 * step + kk][o].
std::vector<int8_t> packGemm(const std::vector<int8_t>& w, int64_t depth) {
  std::vector<int8_t> packed(static_cast<size_t>(depth * 8));
  for (int64_t k = 0; k < depth; ++k) {
    for (int o = 0; o < 8; ++o) packed[(k / 16) * 128 + o * 16 + k % 16] = w[k * 8 + o];
  }
  return packed;
}

struct Uint8GemmCase {
  int64_t depth;
  int fill;  // >= 0: every input and weight byte holds it
};

// Depth 16 and 32 steps and more; raw bytes 0 everywhere puts (-128)(-128) at positions k and k + 8 of
// every lane: the two-products sum must not wrap. 255 everywhere is the other extreme.
const Uint8GemmCase kGemmCases[] = {{16, -1}, {32, -1}, {48, -1}, {1024, -1}, {16, 0}, {1024, 0}, {64, 255}, {32, 128}};

using GemmRow = void(int64_t, const int8_t* const*, const int8_t*, uint8_t*, int32_t, int32_t, int32_t,
                     const int32_t*, int32_t);
using GemmPair = void(int64_t, const int8_t* const*, const int8_t*, uint8_t*, int32_t, int32_t, int32_t,
                      const int32_t*, int32_t, int32_t);

struct GemmData {
  std::vector<int8_t> w;  // re-centred, w[k * 8 + o]
  std::vector<std::vector<int8_t>> rows;
};

GemmData gemmData(const Uint8GemmCase& c, uint32_t seed) {
  GemmData d{recentred(randomUInt8(static_cast<size_t>(c.depth * 8), seed, c.fill)), {}};
  for (int r = 0; r < 2; ++r) d.rows.push_back(recentred(randomUInt8(static_cast<size_t>(c.depth), seed + 1 + r, c.fill)));
  return d;
}

int64_t dot(const std::vector<int8_t>& row, const std::vector<int8_t>& w, int64_t depth, int o) {
  int64_t acc = 0;
  for (int64_t k = 0; k < depth; ++k) acc += int64_t{row[k]} * w[k * 8 + o];
  return acc;
}

TEST(UInt8NC8HW8Kernels, GemmRowsMatchTheModel) {
  uint32_t seed = 1;
  for (const Uint8GemmCase& c : kGemmCases) {
    const GemmData d = gemmData(c, seed += 3);
    GuardedInt8 weights(packGemm(d.w, c.depth)), row0(d.rows[0]), row1(d.rows[1]);
    const int8_t* rows[2] = {row0.data(), row1.data()};
    for (const TensorQuant& q : quantSets(seed)) {
      SCOPED_TRACE("depth " + std::to_string(c.depth) + ", fill " + std::to_string(c.fill) + ", M " +
                   std::to_string(q.multiplier) + ", s " + std::to_string(q.shift));
      GuardedInt32 term(q.term);
      Bytes one, two;
      for (int o = 0; o < 8; ++o) one.push_back(expectedByte(dot(d.rows[0], d.w, c.depth, o), q, o, q.correction));
      two = one;
      for (int o = 0; o < 8; ++o) two.push_back(expectedByte(dot(d.rows[1], d.w, c.depth, o), q, o, q.correction1));
      for (const auto& twin : nolktest::kernelTwins<GemmRow>(gemmUInt8ForNC8HW8_1x8, gemmUInt8SdotForNC8HW8_1x8,
                                                             nolkllm::cpuHasDotProd())) {
        SCOPED_TRACE(std::string("1x8 ") + twin.name);
        SentinelBuffer dst(8);
        const nolktest::AbiReport r = callKernel(twin.fn, c.depth, static_cast<const int8_t* const*>(rows),
                                                 weights.data(), dst.as<uint8_t>(), q.zo, q.multiplier, q.shift,
                                                 term.data(), q.correction);
        EXPECT_TRUE(r.clean()) << r.problems;
        EXPECT_EQ(bytesProblems(dst, one), "");
      }
      for (const auto& twin : nolktest::kernelTwins<GemmPair>(gemmUInt8ForNC8HW8_2x8, gemmUInt8SdotForNC8HW8_2x8,
                                                              nolkllm::cpuHasDotProd())) {
        SCOPED_TRACE(std::string("2x8 ") + twin.name);
        SentinelBuffer dst(16);
        const nolktest::AbiReport r = callKernel(twin.fn, c.depth, static_cast<const int8_t* const*>(rows),
                                                 weights.data(), dst.as<uint8_t>(), q.zo, q.multiplier, q.shift,
                                                 term.data(), q.correction, q.correction1);
        EXPECT_TRUE(r.clean()) << r.problems;
        EXPECT_EQ(bytesProblems(dst, two), "");
      }
    }
  }
}

// The pair over 1 to 3 output blocks in one call (each block its own weights and terms, the corrections
// shared): depths of one and several steps, raw zero bytes (the two-products corner), every quantisation
// set; the dst blocks lie 48 bytes apart, so the 32 bytes between them must stay untouched.
TEST(UInt8NC8HW8Kernels, GemmPairOverBlocksMatchesTheModel) {
  if (!nolkllm::cpuHasDotProd()) GTEST_SKIP() << "no dot product on this core";
  constexpr int64_t kDstStride = 48;
  const struct {
    int64_t depth, blocks;
    int fill;
  } cases[] = {{16, 1, -1}, {48, 3, -1}, {32, 2, 0}, {1024, 2, -1}};
  uint32_t seed = 500;
  for (const auto& c : cases) {
    std::vector<GemmData> data;
    std::vector<int8_t> packed;
    for (int64_t ob = 0; ob < c.blocks; ++ob) {
      data.push_back(gemmData({c.depth, c.fill}, seed += 3));
      const std::vector<int8_t> w = packGemm(data.back().w, c.depth);
      packed.insert(packed.end(), w.begin(), w.end());
    }
    // Every block multiplies the first block's rows.
    GuardedInt8 weights(packed), row0(data[0].rows[0]), row1(data[0].rows[1]);
    const int8_t* rows[2] = {row0.data(), row1.data()};
    for (TensorQuant q : quantSets(seed)) {
      SCOPED_TRACE("depth " + std::to_string(c.depth) + ", blocks " + std::to_string(c.blocks) + ", fill " +
                   std::to_string(c.fill) + ", M " + std::to_string(q.multiplier) + ", s " + std::to_string(q.shift));
      std::vector<int32_t> terms;
      Bytes expected(static_cast<size_t>(c.blocks * kDstStride), 0xA5);
      for (int64_t ob = 0; ob < c.blocks; ++ob) {
        std::rotate(q.term.begin(), q.term.begin() + 3, q.term.end());  // other terms in every block
        terms.insert(terms.end(), q.term.begin(), q.term.end());
        for (int o = 0; o < 8; ++o) {
          expected[ob * kDstStride + o] =
              expectedByte(dot(data[0].rows[0], data[ob].w, c.depth, o), q, o, q.correction);
          expected[ob * kDstStride + 8 + o] =
              expectedByte(dot(data[0].rows[1], data[ob].w, c.depth, o), q, o, q.correction1);
        }
      }
      GuardedInt32 term(terms);
      SentinelBuffer dst(expected.size());
      const nolktest::AbiReport r =
          callKernel(gemmUInt8SdotForNC8HW8_2x8Blocks, c.depth, static_cast<const int8_t* const*>(rows),
                     weights.data(), dst.as<uint8_t>(), q.zo, q.multiplier, q.shift, term.data(), q.correction,
                     q.correction1, c.blocks, kDstStride);
      EXPECT_TRUE(r.clean()) << r.problems;
      EXPECT_EQ(bytesProblems(dst, expected), "");
    }
  }
}

// A full window at input pixel (y0, x0) of `blocks` blocks of H x W, kernel kh x kw with dilations.
struct Uint8WindowCase {
  int64_t blocks, H, W, kh, kw, dh, dw, y0, x0;
  int fill;
};

const Uint8WindowCase kWindows[] = {
    {1, 1, 1, 1, 1, 1, 1, 0, 0, -1}, {2, 5, 5, 3, 3, 1, 1, 2, 2, -1}, {3, 7, 8, 3, 3, 2, 3, 2, 1, -1},
    {1, 9, 9, 7, 7, 1, 1, 2, 2, -1}, {9, 4, 3, 2, 1, 3, 1, 0, 2, -1}, {4, 3, 3, 3, 3, 1, 1, 0, 0, 0},
    {2, 3, 3, 3, 3, 1, 1, 0, 0, 255},
};

TEST(UInt8NC8HW8Kernels, FullWindowMatchesTheModelInBothTwins) {
  uint32_t seed = 200;
  for (const Uint8WindowCase& c : kWindows) {
    const Bytes in = randomUInt8(static_cast<size_t>(c.blocks * c.H * c.W * 8), ++seed, c.fill);
    const Bytes w_raw = randomUInt8(static_cast<size_t>(c.blocks * c.kh * c.kw * 64), ++seed, c.fill);
    // Natural weights w[tap * 64 + 8i + o] re-centred, and their output-major copy for the kernel.
    const std::vector<int8_t> w = recentred(w_raw);
    std::vector<int8_t> packed(w.size());
    for (size_t tap = 0; tap < w.size() / 64; ++tap) {
      for (int i = 0; i < 8; ++i) {
        for (int o = 0; o < 8; ++o) packed[tap * 64 + 8 * o + i] = w[tap * 64 + 8 * i + o];
      }
    }
    GuardedInt8 input(signedBytes(in)), weights(packed);
    const int64_t origin = (c.y0 * c.W + c.x0) * 8;
    for (const TensorQuant& q : quantSets(seed)) {
      SCOPED_TRACE("blocks " + std::to_string(c.blocks) + ", kernel " + std::to_string(c.kh) + "x" +
                   std::to_string(c.kw) + ", fill " + std::to_string(c.fill) + ", M " + std::to_string(q.multiplier));
      Bytes expected;
      for (int o = 0; o < 8; ++o) {
        int64_t acc = 0;
        for (int64_t b = 0; b < c.blocks; ++b) {
          for (int64_t ky = 0; ky < c.kh; ++ky) {
            for (int64_t kx = 0; kx < c.kw; ++kx) {
              const int64_t at = origin + ((b * c.H + ky * c.dh) * c.W + kx * c.dw) * 8;
              for (int i = 0; i < 8; ++i) {
                acc += (int64_t{in[at + i]} - 128) * w[((b * c.kh + ky) * c.kw + kx) * 64 + 8 * i + o];
              }
            }
          }
        }
        expected.push_back(expectedByte(acc, q, o, q.correction));
      }
      GuardedInt32 term(q.term);
      for (const auto& twin : nolktest::kernelTwins(convWindowUInt8ForNC8HW8_1x8, convWindowUInt8SdotForNC8HW8_1x8,
                                                    nolkllm::cpuHasDotProd())) {
        SCOPED_TRACE(twin.name);
        SentinelBuffer dst(8);
        const nolktest::AbiReport r = callKernel(
            twin.fn, dst.as<uint8_t>(), reinterpret_cast<const uint8_t*>(input.data()) + origin, weights.data(),
            term.data(), q.zo, c.blocks, c.H * c.W * 8, c.kh * c.kw * 64, c.kw * 64, c.kh, c.kw, c.dh * c.W * 8,
            c.dw * 8, q.multiplier, q.shift, q.correction);
        EXPECT_TRUE(r.clean()) << r.problems;
        EXPECT_EQ(bytesProblems(dst, expected), "");
      }
    }
  }
}

struct TileCase {
  int64_t depth;
  int32_t zi, zw;
  int64_t stride;  // bytes between output pixels
  int fill;
};

// One step writing 64 contiguous bytes, strided output, zero points 0, 128 and 255, inputs all equal to
// zi (the requantised bias) and raw zeros.
const TileCase kTiles[] = {
    {8, 0, 0, 8, -1},       {16, 128, 128, 8, -1}, {24, 255, 3, 24, -1}, {256, 7, 255, 8, -1},
    {1024, 0, 255, 40, -1}, {72, 0, 0, 8, 0},      {64, 200, 17, 8, 200},
};

TEST(UInt8NC8HW8Kernels, Tile8x8MatchesTheModel) {
  uint32_t seed = 400;
  for (const TileCase& c : kTiles) {
    const size_t bytes = static_cast<size_t>(c.depth * 8);
    const Bytes tile = randomUInt8(bytes, ++seed, c.fill);
    const Bytes w = randomUInt8(bytes, ++seed, c.fill < 0 ? -1 : 0);
    GuardedInt8 tile_in(signedBytes(tile)), weights(signedBytes(w));
    for (const TensorQuant& q : quantSets(seed)) {
      SCOPED_TRACE("depth " + std::to_string(c.depth) + ", zi " + std::to_string(c.zi) + ", zw " +
                   std::to_string(c.zw) + ", M " + std::to_string(q.multiplier) + ", s " + std::to_string(q.shift));
      const TileRequantParams params{static_cast<int16_t>(c.zw), static_cast<int16_t>(c.zi), q.multiplier,
                                     -q.shift, static_cast<int16_t>(q.zo), 0};
      const auto* pb = reinterpret_cast<const int8_t*>(&params);
      GuardedInt8 param_bytes(std::vector<int8_t>(pb, pb + sizeof(params)));
      GuardedInt32 bias(q.term);
      SentinelBuffer dst(static_cast<size_t>(7 * c.stride + 8));
      Bytes expected(dst.size(), 0xA5);
      for (int p = 0; p < 8; ++p) {
        for (int o = 0; o < 8; ++o) {
          int64_t acc = 0;
          for (int64_t k = 0; k < c.depth; ++k) {
            acc += (int64_t{tile[(k / 8) * 64 + 8 * p + k % 8]} - c.zi) * (int64_t{w[(k / 8) * 64 + 8 * (k % 8) + o]} - c.zw);
          }
          expected[p * c.stride + o] = expectedByte(acc, q, o, 0);
        }
      }
      const nolktest::AbiReport r = callKernel(
          gemmUInt8ForNC8HW8Tile8x8, int64_t{8}, int64_t{8}, c.depth, reinterpret_cast<const uint8_t*>(tile_in.data()),
          reinterpret_cast<const uint8_t*>(weights.data()), dst.as<uint8_t>(), c.stride, bias.data(),
          reinterpret_cast<const TileRequantParams*>(param_bytes.data()));
      EXPECT_TRUE(r.clean()) << r.problems;
      EXPECT_EQ(bytesProblems(dst, expected), "");
    }
  }
}

}  // namespace
