// Kernels of the fp32 linear layer against the scalar models of reference/linear_reference.h.
#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_isa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "kernel_test_data.h"
#include "reference/linear_reference.h"

namespace nolkllm {
namespace {

using nolkref::kBlock;
// Prefilled into outputs and compared by value after a call, to show which outputs a kernel left
// unwritten.
constexpr float kUnwritten = -12345.f;
constexpr int kThreads = 3;

using nolktest::Q4Weights;
using nolktest::randomFloats;

// Input rows with a few hand-made blocks: an all-zero block and a block of extremes in row 0.
std::vector<float> activations(int T, int K, std::mt19937& rng) {
  // Only when K holds two whole blocks: block 0 of row 0 becomes all zeros and block 1 a fixed
  // pattern; smaller K keeps the random values.
  std::vector<float> x = randomFloats(static_cast<size_t>(T) * K, rng);
  if (K >= 2 * kBlock) {
    std::fill(x.begin(), x.begin() + kBlock, 0.f);
    // Block 1 alternates 1 and -2, with every third element scaled by 0.75: 0.75, -2, 1, -1.5, and
    // so on, so its maximum magnitude is 2.
    for (int i = 0; i < kBlock; ++i) x[kBlock + i] = (i % 2 ? -2.f : 1.f) * (i % 3 ? 1.f : 0.75f);
  }
  return x;
}

// One 4-bit problem for the fp32 kernels: weights, activations and bias from one seeded generator,
// and each row's model quantisation. Those rows are also laid out as the kernels read them, with K
// bytes per row in q and K / kBlock scales per row in q_scales.
struct Q4Problem {
  int T, K, N;
  std::mt19937 rng;
  Q4Weights w;
  std::vector<float> x, bias;
  std::vector<nolkref::QuantRow> rows;
  std::vector<int8_t> q;  // natural order, as the quantiser writes it
  std::vector<__fp16> q_scales;

  Q4Problem(int t, int k, int n, unsigned seed, bool with_bias = true)
      : T(t), K(k), N(n), rng(seed), w(k, n, rng), x(activations(t, k, rng)), bias(n, 0.f) {
    // With with_bias false the bias stays all zeros but is still passed, so the kernels add a zero
    // bias.
    if (with_bias) bias = randomFloats(n, rng);
    for (int r = 0; r < T; ++r) {
      rows.push_back(nolkref::quantizeRowFp32(x.data() + static_cast<size_t>(r) * K, K));
      q.insert(q.end(), rows.back().q.begin(), rows.back().q.end());
      // The resize makes row r end at exactly (r + 1) * K bytes, padding with zeros if the model's
      // row is shorter, so every row starts at r * K where the kernels look.
      q.resize(static_cast<size_t>(r + 1) * K, 0);
      q_scales.insert(q_scales.end(), rows.back().scales.begin(), rows.back().scales.end());
    }
  }
  // Evens-then-odds byte order of the same quantised values (layout 0).
  std::vector<int8_t> qEvensOdds() const {
    std::vector<int8_t> out(q.size());
    // Reorders each whole block of the concatenated buffer so that byte j takes element 2j and
    // byte 16 + j takes element 2j + 1; byte 1 holds element 2 and byte 16 holds element 1, and
    // the bytes of a partial last block stay 0.
    for (size_t b = 0; b + kBlock <= q.size(); b += kBlock) {
      for (int j = 0; j < 16; ++j) {
        out[b + j] = q[b + 2 * j];
        out[b + 16 + j] = q[b + 2 * j + 1];
      }
    }
    return out;
  }
};

std::string sizeName(int T, int K, int N) {
  return "T=" + std::to_string(T) + " K=" + std::to_string(K) + " N=" + std::to_string(N);
}

// Checks one written row against the exact model (bit for bit) and the dequantised double product.
template <class Model>
void expectRow(const Q4Problem& p, const std::vector<float>& out, int t, Model model) {
  for (int n = 0; n < p.N; ++n) {
    const float got = out[static_cast<size_t>(t) * p.N + n];
    const float want = model(p.rows[t], n);
    // memcmp compares the float bit patterns, so a -0 where the model gives +0 fails.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "row " << t << " channel " << n << ": " << got
                                                       << " vs " << want;
    // Rounding the inputs to int8 moves each by at most half a step; the two fp16 scale roundings
    // add at most 2^-10 of sum |w * x|.
    const nolkref::DequantisedOutput exact = nolkref::dequantisedOutput(
        p.x.data() + static_cast<size_t>(t) * p.K, p.w.nibble, p.w.scale, p.K, n, p.bias[n]);
    EXPECT_NEAR(got, exact.value, 1.001 * exact.half_step + 1e-3 * exact.magnitude + 1e-6)
        << "row " << t << " channel " << n;
  }
}

// ---------------------------------------------------------------------------------------------------
// Activation quantiser.

TEST(QuantizeRowsInt8Fp32, MatchesModelInBothByteOrders) {
  std::mt19937 rng(7);
  for (int K : {32, 40, 96, 4096}) {
    const int T = 5, B = K / kBlock;
    std::vector<float> x = activations(T, K, rng);
    // A block of row 1 whose only non-zero input is subnormal: the reciprocal of its scale overflows,
    // and the bytes must still saturate (127) or stay 0.
    for (int i = 0; i < kBlock; ++i) x[K + i] = i == 3 ? 1e-40f : 0.f;
    for (Int8BlockOrder order : {Int8BlockOrder::kNatural, Int8BlockOrder::kEvensThenOdds}) {
      SCOPED_TRACE("K=" + std::to_string(K) + (order == Int8BlockOrder::kNatural ? " natural" : " evens/odds"));
      std::vector<int8_t> q(static_cast<size_t>(T) * K, 99);
      // Scales are prefilled with -1 so that row 0's scales can be shown unwritten.
      std::vector<__fp16> scales(static_cast<size_t>(T) * B, static_cast<__fp16>(-1.f));
      // Rows 1..4 only: row 0 must stay untouched.
      quantizeRowsInt8Fp32(x.data(), 1, T - 1, K, order, q.data(), scales.data(), kThreads);
      for (int t = 0; t < T; ++t) {
        const nolkref::QuantRow row = nolkref::quantizeRowFp32(x.data() + static_cast<size_t>(t) * K, K);
        for (int b = 0; b < B; ++b) {
          const float s = scales[t * B + b];
          // Row 0 keeps -1; every other row must equal the model's fp16 scale exactly.
          EXPECT_EQ(s, t == 0 ? -1.f : static_cast<float>(row.scales[b])) << "row " << t << " block " << b;
        }
        for (int k = 0; k < K; ++k) {
          int8_t want = 99;  // row 0 and inputs past the last whole block are not written
          if (t > 0 && k < B * kBlock) {
            const int i = k % kBlock, base = k - i;
            want = order == Int8BlockOrder::kNatural ? row.q[k]
                   : i < 16                          ? row.q[base + 2 * i]
                                                     : row.q[base + 2 * (i - 16) + 1];
          }
          ASSERT_EQ(q[static_cast<size_t>(t) * K + k], want) << "row " << t << " byte " << k;
        }
      }
    }
  }
}

TEST(QuantizeRowsInt8Fp32, RoundsHalfwayValuesToEven) {
  // Block maximum 127 makes the reciprocal 1, so the inputs quantise to themselves, rounded.
  std::vector<float> x(kBlock, 0.f);
  // 127 sets the maximum. The halves are ties that go to the even neighbour: 0.5 to 0, 1.5 to 2,
  // 2.5 to 2 and -126.5 to -126. 2.4 is not a tie and goes to 2.
  const float in[] = {127.f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 2.4f, -126.5f};
  const int8_t want[] = {127, 0, 2, 2, 0, -2, -2, 2, -126};
  std::copy(std::begin(in), std::end(in), x.begin());
  std::vector<int8_t> q(kBlock);
  __fp16 scale;
  quantizeRowsInt8Fp32(x.data(), 0, 1, kBlock, Int8BlockOrder::kNatural, q.data(), &scale, 1);
  // Maximum 127 divided by 127 gives a scale of exactly 1.
  EXPECT_EQ(static_cast<float>(scale), 1.f);
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(q[i], want[i]) << "input " << in[i];
}

TEST(QuantizeRowsInt8Fp32, ZeroBlockHasZeroScaleAndZeroBytes) {
  std::vector<float> x(kBlock, 0.f);
  // q is prefilled with 5 and the scale with 1, so a quantiser that skipped an all-zero block
  // would leave them and fail.
  std::vector<int8_t> q(kBlock, 5);
  __fp16 scale = static_cast<__fp16>(1.f);
  quantizeRowsInt8Fp32(x.data(), 0, 1, kBlock, Int8BlockOrder::kNatural, q.data(), &scale, 1);
  EXPECT_EQ(static_cast<float>(scale), 0.f);
  for (int8_t v : q) EXPECT_EQ(v, 0);
}

// ---------------------------------------------------------------------------------------------------
// 4-bit kernels, layout 2: each instruction set the core offers, on whole blocks of four rows then
// single rows, as the layer runs them.

using Layout2Fn = void (*)(const int8_t*, const __fp16*, int, int, int, int, const uint8_t*, const __fp16*,
                           const float*, float*, int);

struct Isa {
  const char* name;
  bool available;
  Layout2Fn layout2;
  decltype(&q4fp32::layout0Neon) layout0;
};

std::vector<Isa> isas() {
  return {{"neon", true, q4fp32::layout2Neon, q4fp32::layout0Neon},
          {"dotprod", cpuHasDotProd(), q4fp32::layout2Dot, q4fp32::layout0Dot}};
}

// 33 is eight whole 4-row blocks and one remaining row; 1 to 3 have no whole block, so only the
// remainder call runs.
const int kTokens[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 33};

TEST(LinearQ4Layout2Fp32, BitExactAgainstModelOnEveryInstructionSet) {
  for (const Isa& isa : isas()) {
    if (!isa.available) continue;
    for (int K : {32, 96, 4096}) {
      for (int N : {8, 16, 40}) {
        for (int T : kTokens) {
          SCOPED_TRACE(std::string(isa.name) + " " + sizeName(T, K, N));
          const Q4Problem p(T, K, N, 100 + T + K + N);
          std::vector<float> out(static_cast<size_t>(T) * N, kUnwritten);
          // T = 33 gives t4 = 32, so eight 4-row calls run and then one call for row 32; T = 8
          // ends with a zero-row call.
          const int t4 = T / 4 * 4;
          for (int t = 0; t < t4; t += 4) {
            isa.layout2(p.q.data(), p.q_scales.data(), t, 4, K, N, p.w.layout2.data(), p.w.scales2.data(),
                        p.bias.data(), out.data(), kThreads);
          }
          isa.layout2(p.q.data(), p.q_scales.data(), t4, T - t4, K, N, p.w.layout2.data(),
                      p.w.scales2.data(), p.bias.data(), out.data(), kThreads);
          for (int t = 0; t < T; ++t) {
            expectRow(p, out, t, [&](const nolkref::QuantRow& row, int n) {
              return nolkref::layout2OutputFp32(row, p.w.nibble, p.w.scale, K, n, p.bias[n]);
            });
          }
        }
      }
    }
  }
}

// The whole 4-bit path from fp32 rows: quantise, 4-row blocks, remaining rows (dispatch included).
TEST(LinearQ4Layout2Fp32, RowsFromFloatInputMatchModel) {
  for (int T : {3, 4, 9}) {
    for (bool with_bias : {false, true}) {
      SCOPED_TRACE(sizeName(T, 256, 24) + (with_bias ? " bias" : " no bias"));
      // The seed changes with T only, so the cases with and without a bias draw the same weights
      // and inputs.
      const Q4Problem p(T, 256, 24, 9 + T, with_bias);
      std::vector<float> out(static_cast<size_t>(T) * p.N, kUnwritten);
      std::vector<int8_t> q(static_cast<size_t>(T) * p.K);
      std::vector<__fp16> qs(static_cast<size_t>(T) * p.K / kBlock);
      linearQ4Layout2RowsFp32(p.x.data(), T, p.K, p.N, p.w.layout2.data(), p.w.scales2.data(), p.bias.data(),
                              q.data(), qs.data(), out.data(), kThreads);
      for (int t = 0; t < T; ++t) {
        expectRow(p, out, t, [&](const nolkref::QuantRow& row, int n) {
          return nolkref::layout2OutputFp32(row, p.w.nibble, p.w.scale, p.K, n, p.bias[n]);
        });
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// 4-bit kernel, layout 0.

TEST(LinearQ4Layout0Fp32, BitExactAgainstModelOnEveryInstructionSet) {
  for (const Isa& isa : isas()) {
    if (!isa.available) continue;
    for (int K : {32, 64, 96, 160, 4096}) {
      for (int N : {8, 16, 40}) {
        for (int T : kTokens) {
          SCOPED_TRACE(std::string(isa.name) + " " + sizeName(T, K, N));
          const Q4Problem p(T, K, N, 300 + T + K + N);
          // Layout 0 reads evens-then-odds bytes; the scales do not depend on byte order, so
          // p.q_scales serves both layouts.
          const std::vector<int8_t> q = p.qEvensOdds();
          std::vector<float> out(static_cast<size_t>(T) * N, kUnwritten);
          // One call per row, each naming its row index t.
          for (int t = 0; t < T; ++t) {
            isa.layout0(q.data(), p.q_scales.data(), t, K, N, p.w.layout0.data(), p.w.scale.data(),
                        p.bias.data(), out.data(), kThreads);
          }
          for (int t = 0; t < T; ++t) {
            expectRow(p, out, t, [&](const nolkref::QuantRow& row, int n) {
              return nolkref::layout0OutputFp32(row, p.w.nibble, p.w.scale, K, n, p.bias[n]);
            });
          }
        }
      }
    }
  }
}

TEST(LinearQ4Layout0Fp32, RowsFromFloatInputWriteOnlyTheLastRow) {
  for (int T : {1, 5}) {
    SCOPED_TRACE(sizeName(T, 128, 16));
    const Q4Problem p(T, 128, 16, 21 + T);
    std::vector<float> out(static_cast<size_t>(T) * p.N, kUnwritten);
    std::vector<int8_t> q(static_cast<size_t>(T) * p.K);
    std::vector<__fp16> qs(static_cast<size_t>(T) * p.K / kBlock);
    linearQ4Layout0RowsFp32(p.x.data(), T, p.K, p.N, p.w.layout0.data(), p.w.scale.data(), p.bias.data(),
                            q.data(), qs.data(), out.data(), kThreads);
    // Rows before the last must still hold the sentinel.
    for (size_t i = 0; i < static_cast<size_t>(T - 1) * p.N; ++i) ASSERT_EQ(out[i], kUnwritten) << i;
    expectRow(p, out, T - 1, [&](const nolkref::QuantRow& row, int n) {
      return nolkref::layout0OutputFp32(row, p.w.nibble, p.w.scale, p.K, n, p.bias[n]);
    });
  }
}

// Fewer than 32 inputs: no whole block, so every output is its bias.
TEST(LinearQ4Fp32, NoWholeBlockGivesTheBias) {
  // K = 16 is shorter than one block, so the 0x5A weight bytes and the single scale cannot reach a
  // block sum, and both layouts must give the bias exactly.
  const int T = 5, K = 16, N = 8;
  std::mt19937 rng(3);
  const std::vector<float> x = randomFloats(T * K, rng), bias = randomFloats(N, rng);
  const std::vector<uint8_t> w(N * K / 2, 0x5A);
  const std::vector<__fp16> ws(1, static_cast<__fp16>(1.f));
  std::vector<int8_t> q(T * K);
  std::vector<__fp16> qs(1);
  std::vector<float> out2(T * N, kUnwritten), out0(T * N, kUnwritten);
  linearQ4Layout2RowsFp32(x.data(), T, K, N, w.data(), ws.data(), bias.data(), q.data(), qs.data(), out2.data(),
                          kThreads);
  linearQ4Layout0RowsFp32(x.data(), T, K, N, w.data(), ws.data(), bias.data(), q.data(), qs.data(), out0.data(),
                          kThreads);
  for (int t = 0; t < T; ++t) {
    for (int n = 0; n < N; ++n) {
      EXPECT_EQ(out2[t * N + n], bias[n]);
      // Layout 0 writes only the last row, as in the row test above.
      EXPECT_EQ(out0[t * N + n], t == T - 1 ? bias[n] : kUnwritten);
    }
  }
}

// A row of zeros quantises to zeros with scale 0: its outputs are the bias on both layouts.
TEST(LinearQ4Fp32, ZeroRowGivesTheBias) {
  Q4Problem p(1, 128, 16, 77);
  // The inputs are zeroed after construction; only the kernels' own quantisation of this row is
  // used here, not the model rows in p.
  std::fill(p.x.begin(), p.x.end(), 0.f);
  std::vector<int8_t> q(p.K);
  std::vector<__fp16> qs(p.K / kBlock);
  std::vector<float> out2(p.N), out0(p.N);
  linearQ4Layout2RowsFp32(p.x.data(), 1, p.K, p.N, p.w.layout2.data(), p.w.scales2.data(), p.bias.data(),
                          q.data(), qs.data(), out2.data(), kThreads);
  linearQ4Layout0RowsFp32(p.x.data(), 1, p.K, p.N, p.w.layout0.data(), p.w.scale.data(), p.bias.data(),
                          q.data(), qs.data(), out0.data(), kThreads);
  // Exact equality: a zero scale makes every product 0, so each output is the bias with no
  // rounding.
  EXPECT_EQ(out2, p.bias);
  EXPECT_EQ(out0, p.bias);
}

// ---------------------------------------------------------------------------------------------------
// Float weights (fp32 and fp16 rows), against a double reference.

template <class W>
void checkFloatKernel(const char* type) {
  // One generator seeded with 11 feeds every size in turn, so each case's data depend on the cases
  // before it in the loop order.
  std::mt19937 rng(11);
  // K = 8 and 13 are shorter than a block and not a multiple of it; the float kernel and reference
  // cover every input.
  for (int K : {8, 13, 40, 4096}) {
    for (int N : {8, 13, 24, 40}) {
      for (int T : {1, 2, 3, 4, 5, 8, 9, 33}) {
        for (bool with_bias : {false, true}) {
          SCOPED_TRACE(std::string(type) + " " + sizeName(T, K, N) + (with_bias ? " bias" : " no bias"));
          const std::vector<float> x = randomFloats(static_cast<size_t>(T) * K, rng);
          std::vector<W> w;
          // For __fp16 the weights are rounded to half precision, and the reference reads the same
          // rounded values, so only the summation differs.
          for (float f : randomFloats(static_cast<size_t>(N) * K, rng)) w.push_back(static_cast<W>(f));
          const std::vector<float> bias = with_bias ? randomFloats(N, rng) : std::vector<float>(N, 0.f);
          std::vector<float> out(static_cast<size_t>(T) * N, kUnwritten);
          linearFloatFp32(x.data(), T, K, N, w.data(), bias.data(), out.data(), kThreads);
          for (int t = 0; t < T; ++t) {
            for (int n = 0; n < N; ++n) {
              double magnitude;
              const double want = nolkref::floatOutput(x.data() + static_cast<size_t>(t) * K,
                                                       w.data() + static_cast<size_t>(n) * K, K, bias[n], &magnitude);
              // The bound grows with sqrt(K) and with the sum of absolute terms, which allows
              // float accumulation error that rises with the number of inputs.
              ASSERT_NEAR(out[static_cast<size_t>(t) * N + n], want,
                          1e-5 * std::sqrt(static_cast<double>(K)) * (magnitude + std::fabs(bias[n])))
                  << "row " << t << " channel " << n;
            }
          }
        }
      }
    }
  }
}

TEST(LinearFloatFp32, Fp32WeightsMatchDoubleReference) { checkFloatKernel<float>("fp32"); }
TEST(LinearFloatFp32, Fp16WeightsMatchDoubleReference) { checkFloatKernel<__fp16>("fp16"); }

// ---------------------------------------------------------------------------------------------------
// Post-activation pass through a weights-file table.

TEST(ActivationTableFp32, LooksUpTheFp16BitPattern) {
  // A poisoned table: entry h holds a value no activation function gives, unique per pattern.
  std::vector<__fp16> table(65536);
  // h % 2039 - 1000 differs between neighbouring patterns, so a lookup at the wrong index gives a
  // wrong value.
  for (int h = 0; h < 65536; ++h) table[h] = static_cast<__fp16>(static_cast<float>(h % 2039) - 1000.f);
  const float tie_down = 1.f + std::ldexp(1.f, -11);      // halfway between 1 and the next fp16: to 1
  const float tie_up = 1.f + 3.f * std::ldexp(1.f, -11);  // halfway, odd below: up to 1 + 2^-9
  // 65520 lies halfway between 65504, the largest finite fp16, and 65536, and rounds to infinity,
  // 0x7C00. 1e-8 is under half the smallest subnormal 2^-24 (about 5.96e-8) and rounds to 0, while
  // 6e-8 rounds to that subnormal, 0x0001.
  const struct {
    float y;
    uint16_t bits;
  } cases[] = {{0.f, 0x0000},    {-0.f, 0x8000},    {1.f, 0x3C00},      {tie_down, 0x3C00},
               {tie_up, 0x3C02}, {-2.f, 0xC000},    {65520.f, 0x7C00},  {1e-8f, 0x0000},
               {6e-8f, 0x0001},  {std::numeric_limits<float>::infinity(), 0x7C00}};
  const int N = static_cast<int>(std::size(cases)), T = 3;
  std::vector<float> y;
  for (int t = 0; t < T; ++t) {
    for (const auto& c : cases) y.push_back(c.y);
  }
  // Runs in place over T rows of N floats, each row holding the same ten values.
  activationTableFp32(y.data(), T, N, table.data(), kThreads);
  for (int t = 0; t < T; ++t) {
    for (int i = 0; i < N; ++i) {
      // Each float must become the table entry at its own fp16 bit pattern, widened back to float.
      EXPECT_EQ(y[t * N + i], static_cast<float>(table[cases[i].bits])) << "value " << cases[i].y;
      // fp16Bits checks the expected pattern independently of the kernel, so a wrong entry in the
      // cases table cannot pass unnoticed.
      EXPECT_EQ(nolkref::fp16Bits(cases[i].y), cases[i].bits) << "value " << cases[i].y;
    }
  }
}

}  // namespace
}  // namespace nolkllm
