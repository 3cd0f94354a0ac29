// Kernels of the fp16 linear layer against the scalar fp16 models of reference/linear_fp16_reference.h.
// They need half-precision arithmetic and are skipped on cores without it.
#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_q4_int8_fp16_isa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "kernel_test_data.h"
#include "reference/fp16_reference.h"
#include "reference/linear_fp16_reference.h"

namespace nolkllm {
namespace {
// Its own scope within the file's: the other kernel tests built in the same batch name their helpers alike.
namespace linear_fp16 {

using nolkref::kBlock;
using nolktest::Q4Weights;
using nolktest::randomHalves;

constexpr int kThreads = 3;
// Filled into each output buffer before a call, so a channel the kernel did not write keeps this
// value and fails the bit comparison; the layout-0 row test checks that earlier rows still hold
// it.
const __fp16 kUnwritten = static_cast<__fp16>(-777.f);

// Skips only the current test body, so it has to come before any half-precision arithmetic in each
// test.
#define REQUIRE_FP16_ARITH() \
  if (!cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic on this core"

// Results are compared by bit pattern rather than by value, so -0 and +0 differ and a NaN pattern
// matches itself, which the bit-exact tests rely on.
uint16_t bitsOf(__fp16 h) {
  uint16_t b;
  std::memcpy(&b, &h, sizeof b);
  return b;
}

std::string sizeName(int T, int K, int N) {
  return "T=" + std::to_string(T) + " K=" + std::to_string(K) + " N=" + std::to_string(N);
}

// The fp16 models stand on single roundings through double; a double-rounded conversion would break ties.
TEST(Fp16Model, ConvertsFromDoubleWithOneRounding) {
  // 1 + 2^-11 lies exactly halfway between 1 and the next fp16 value 1 + 2^-10 (0x3C01). The extra
  // 2^-30 puts it just above the tie, so one rounding from double gives 0x3C01. Rounding first to
  // float (step 2^-23 at 1) would drop 2^-30 and leave a tie that rounds to even, 0x3C00.
  EXPECT_EQ(bitsOf(static_cast<__fp16>(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -30))), 0x3C01);
  // 1 * 1 + 2^-24 is exactly 1 + 2^-24, far below half an fp16 step at 1 (2^-11), so a single
  // rounding of the fused result must give exactly 1.0, 0x3C00.
  EXPECT_EQ(bitsOf(nolkref::fmaF16(static_cast<__fp16>(1.0), static_cast<__fp16>(1.0),
                                   static_cast<__fp16>(std::ldexp(1.0, -24)))),
            0x3C00);
}

// ---------------------------------------------------------------------------------------------------
// Activation quantiser.

TEST(QuantizeRowsInt8Fp16, MatchesModelInBothByteOrders) {
  REQUIRE_FP16_ARITH();
  std::mt19937 rng(1);
  // K = 40 holds one whole block and 8 trailing inputs that the quantiser must leave at 99; 4096
  // gives many blocks per row.
  for (int K : {32, 40, 96, 4096}) {
    const int T = 3, B = K / kBlock;
    const std::vector<__fp16> x = randomHalves(static_cast<size_t>(T) * K, rng);
    for (Int8BlockOrder order : {Int8BlockOrder::kNatural, Int8BlockOrder::kEvensThenOdds}) {
      SCOPED_TRACE("K=" + std::to_string(K) + (order == Int8BlockOrder::kNatural ? " natural" : " evens/odds"));
      // Prefilled with 99 so any byte the quantiser does not write shows up in the comparison
      // below.
      std::vector<int8_t> q(static_cast<size_t>(T) * K, 99);
      std::vector<__fp16> scales(static_cast<size_t>(T) * B);
      // Starts at row 0 and quantises all T rows, each into K bytes and K / kBlock fp16 scales.
      quantizeRowsInt8Fp16(x.data(), 0, T, K, order, q.data(), scales.data(), kThreads);
      for (int t = 0; t < T; ++t) {
        const nolkref::QuantRow row = nolkref::quantizeRowFp16(x.data() + static_cast<size_t>(t) * K, K);
        for (int b = 0; b < B; ++b) ASSERT_EQ(bitsOf(scales[t * B + b]), bitsOf(row.scales[b])) << "block " << b;
        for (int k = 0; k < K; ++k) {
          int8_t want = 99;  // inputs past the last whole block are not written
          if (k < B * kBlock) {
            // In evens-then-odds order, byte i of a block holds element 2i for i < 16 and element
            // 2(i - 16) + 1 above that: byte 1 holds element 2, byte 16 holds element 1, byte 17
            // holds element 3.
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

TEST(QuantizeRowsInt8Fp16, BlockMaximumCases) {
  REQUIRE_FP16_ARITH();
  const struct {
    const char* name;
    std::vector<float> in;
    float scale;
    std::vector<int8_t> out;
  } cases[] = {
      // Scale 2/127 in fp16; inverse 63.5: 1.0 gives 63.5, to even 64; 1.5 gives 95.25.
      {"max 2.0", {1.f, -1.f, 1.5f, 2.f, -2.f}, 0.0157470703125f, {64, -64, 95, 127, -127}},
      // Scale 0.001/127 in fp16 has no finite fp16 inverse: everything saturates by sign.
      {"max 0.001", {0.001f, -0.0005f, 0.f, 0.0001f}, static_cast<float>(static_cast<__fp16>(0.001f / 127.f)),
       {127, -128, 0, 127}},
      // Below about 3.8e-6 the scale rounds to 0 and the block quantises to 0.
      {"max 3e-6", {3e-6f, -3e-6f}, 0.f, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block is zero apart from the listed inputs, so they alone set its maximum magnitude and
    // every other byte must quantise to 0.
    std::vector<__fp16> x(kBlock, static_cast<__fp16>(0.f));
    for (size_t i = 0; i < c.in.size(); ++i) x[i] = static_cast<__fp16>(c.in[i]);
    std::vector<int8_t> q(kBlock, 99);
    __fp16 scale;
    // One row of one block in natural order on one thread; the single scale lands in the local
    // scale variable.
    quantizeRowsInt8Fp16(x.data(), 0, 1, kBlock, Int8BlockOrder::kNatural, q.data(), &scale, 1);
    EXPECT_EQ(static_cast<float>(scale), c.scale);
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(q[i], c.out[i]) << "input " << c.in[i];
    for (size_t i = c.out.size(); i < kBlock; ++i) EXPECT_EQ(q[i], 0);
  }
}

// ---------------------------------------------------------------------------------------------------
// int8-activation kernels.

struct Int8ActProblem {
  // One problem for the int8-activation kernels: 4-bit weights, fp16 inputs and a bias drawn from
  // one seeded generator, plus each row's model quantisation, which the kernels must reproduce
  // exactly for their outputs to match the models bit for bit.
  int T, K, N;
  std::mt19937 rng;
  Q4Weights w;
  std::vector<__fp16> x, bias;
  std::vector<nolkref::QuantRow> rows;

  // Members initialise in declaration order, so rng is seeded before w, x and bias draw from it,
  // in that order; reordering the fields would change the generated data.
  Int8ActProblem(int t, int k, int n, unsigned seed)
      : T(t), K(k), N(n), rng(seed), w(k, n, rng), x(randomHalves(static_cast<size_t>(t) * k, rng)),
        bias(randomHalves(n, rng)) {
    for (int r = 0; r < T; ++r) rows.push_back(nolkref::quantizeRowFp16(x.data() + static_cast<size_t>(r) * K, K));
  }

  // Bit-exact against the model, and close to the double product of the dequantised weights: half an
  // int8 step per input, plus the fp16 roundings of scales and accumulators.
  template <class Model>
  void expectRow(const std::vector<__fp16>& out, int t, Model model) const {
    for (int n = 0; n < N; ++n) {
      const __fp16 got = out[static_cast<size_t>(t) * N + n];
      // Asserts bit-exactness before the looser check, so a mismatch stops this row at its first
      // differing channel.
      ASSERT_EQ(bitsOf(got), bitsOf(model(rows[t], n))) << "row " << t << " channel " << n;
      // Widens the row to float because the dequantised reference takes float inputs.
      std::vector<float> xf(x.begin() + static_cast<long>(t) * K, x.begin() + static_cast<long>(t + 1) * K);
      const nolkref::DequantisedOutput exact =
          nolkref::dequantisedOutput(xf.data(), w.nibble, w.scale, K, n, static_cast<double>(bias[n]));
      EXPECT_NEAR(static_cast<double>(got), exact.value,
                  1.001 * exact.half_step + 4e-3 * (exact.magnitude + std::fabs(static_cast<double>(bias[n]))))
          << "row " << t << " channel " << n;
    }
  }
};

// Row counts below, at and above four: 5, 6 and 9 leave one, two and one rows after the whole
// 4-row blocks.
const int kTokens[] = {1, 2, 3, 4, 5, 6, 9};

// Each instruction set the core offers: the plain-NEON kernels run on every fp16 core, not only on those
// without dot products, where the dispatch alone would pick them.
struct Isa {
  const char* name;
  bool available;
  decltype(&q4fp16::layout2Neon) layout2;
  decltype(&q4fp16::layout0Neon) layout0;
};

// The NEON entry always runs; the dotprod entry is skipped by the tests when the core lacks dot
// products.
std::vector<Isa> isas() {
  return {{"neon", true, q4fp16::layout2Neon, q4fp16::layout0Neon},
          {"dotprod", cpuHasDotProd(), q4fp16::layout2Dot, q4fp16::layout0Dot}};
}

TEST(LinearQ4Layout2Fp16, BitExactAgainstModelOnEveryInstructionSet) {
  REQUIRE_FP16_ARITH();
  for (const Isa& isa : isas()) {
    if (!isa.available) continue;
    for (int K : {32, 64, 4096}) {
      for (int N : {8, 16, 40}) {
        for (int T : kTokens) {
          SCOPED_TRACE(std::string(isa.name) + " " + sizeName(T, K, N));
          // The seed depends on the sizes, so each case draws different data yet repeats from run
          // to run.
          const Int8ActProblem p(T, K, N, 10 + T + K + N);
          std::vector<int8_t> q(static_cast<size_t>(T) * K);
          std::vector<__fp16> qs(static_cast<size_t>(T) * K / kBlock);
          std::vector<__fp16> out(static_cast<size_t>(T) * N, kUnwritten);
          quantizeRowsInt8Fp16(p.x.data(), 0, T, K, Int8BlockOrder::kNatural, q.data(), qs.data(), kThreads);
          // Rows in whole 4-row blocks: T = 9 gives t4 = 8, so there are two 4-row calls at rows 0
          // and 4, then one call for row 8; T = 4 ends with a call whose count is 0.
          const int t4 = T / 4 * 4;
          for (int t = 0; t < t4; t += 4) {
            // Each call passes its first row t and a row count; all calls write into the same
            // output, starting at row t.
            isa.layout2(q.data(), qs.data(), t, 4, K, N, p.w.layout2.data(), p.w.scales2.data(), p.bias.data(),
                        out.data(), kThreads);
          }
          isa.layout2(q.data(), qs.data(), t4, T - t4, K, N, p.w.layout2.data(), p.w.scales2.data(),
                      p.bias.data(), out.data(), kThreads);
          for (int t = 0; t < T; ++t) {
            p.expectRow(out, t, [&](const nolkref::QuantRow& row, int n) {
              return nolkref::layout2OutputFp16(row, p.w.nibble, p.w.scale, K, n, p.bias[n]);
            });
          }
        }
      }
    }
  }
}

// The whole path from fp16 rows through the dispatch: quantise, 4-row blocks, remaining rows.
TEST(LinearQ4Layout2Fp16, RowsFromInputMatchModel) {
  REQUIRE_FP16_ARITH();
  const int K = 256, N = 24;
  for (int T : {3, 4, 9}) {
    SCOPED_TRACE(sizeName(T, K, N));
    const Int8ActProblem p(T, K, N, 10 + T + K + N);
    std::vector<int8_t> q(static_cast<size_t>(T) * K);
    std::vector<__fp16> qs(static_cast<size_t>(T) * K / kBlock);
    std::vector<__fp16> out(static_cast<size_t>(T) * N, kUnwritten);
    // q and qs are scratch space for the quantised rows and their block scales, sized T * K and T
    // * K / kBlock.
    linearQ4Layout2RowsFp16(p.x.data(), T, K, N, p.w.layout2.data(), p.w.scales2.data(), p.bias.data(), q.data(),
                            qs.data(), out.data(), kThreads);
    for (int t = 0; t < T; ++t) {
      p.expectRow(out, t, [&](const nolkref::QuantRow& row, int n) {
        return nolkref::layout2OutputFp16(row, p.w.nibble, p.w.scale, K, n, p.bias[n]);
      });
    }
  }
}

// The only block sum beyond int16: 32 inputs of -128 (the saturated quantisation of a block whose fp16
// inverse overflows) against 32 weights of -8 gives 32768, which saturates to 32767.
TEST(LinearQ4Layout2Fp16, BlockSumSaturatesToInt16) {
  REQUIRE_FP16_ARITH();
  const int K = 32, N = 8;
  // Every input is -0.001, so the block maximum is 0.001 and, as in the "max 0.001" case above,
  // each input saturates to -128. Zero weight bytes put nibble 0 in every position, and the model
  // reads nibble 0 as weight -8.
  const std::vector<__fp16> x(K, static_cast<__fp16>(-0.001f)), bias(N, static_cast<__fp16>(0.f));
  const std::vector<uint8_t> nibble(N * K, 0), w(N * K / 2, 0x00);
  // K = 32 gives one block per channel, so there is one weight scale per channel, each 1.
  const std::vector<__fp16> w_scales(N, static_cast<__fp16>(1.f));
  std::vector<int8_t> q(K);
  std::vector<__fp16> qs(1), out(N);
  linearQ4Layout2RowsFp16(x.data(), 1, K, N, w.data(), w_scales.data(), bias.data(), q.data(), qs.data(), out.data(), 1);
  const nolkref::QuantRow row = nolkref::quantizeRowFp16(x.data(), K);
  ASSERT_EQ(row.q[0], -128);
  for (int n = 0; n < N; ++n) {
    EXPECT_EQ(bitsOf(out[n]), bitsOf(nolkref::layout2OutputFp16(row, nibble, w_scales, K, n, bias[n])));
    // With weight scale 1 and a zero bias, each output is the saturated sum 32767 times the input
    // block scale, rounded once to fp16.
    EXPECT_EQ(static_cast<float>(out[n]), static_cast<float>(nolkref::mulF16(qs[0], static_cast<__fp16>(32767.f))));
  }
}

TEST(LinearQ4Layout0Fp16, BitExactAgainstModelOnEveryRowAndInstructionSet) {
  REQUIRE_FP16_ARITH();
  for (const Isa& isa : isas()) {
    if (!isa.available) continue;
    for (int K : {32, 64, 160, 4096}) {
      for (int N : {4, 8, 12, 16, 40}) {
        for (int T : kTokens) {
          SCOPED_TRACE(std::string(isa.name) + " " + sizeName(T, K, N));
          const Int8ActProblem p(T, K, N, 20 + T + K + N);
          std::vector<int8_t> q(static_cast<size_t>(T) * K);
          std::vector<__fp16> qs(static_cast<size_t>(T) * K / kBlock);
          std::vector<__fp16> out(static_cast<size_t>(T) * N, kUnwritten);
          // Layout 0 reads its inputs in evens-then-odds byte order, so the quantiser is asked for
          // that order here.
          quantizeRowsInt8Fp16(p.x.data(), 0, T, K, Int8BlockOrder::kEvensThenOdds, q.data(), qs.data(), kThreads);
          // Layout 0 takes one row per call, named by its index t.
          for (int t = 0; t < T; ++t) {
            isa.layout0(q.data(), qs.data(), t, K, N, p.w.layout0.data(), p.w.scale.data(), p.bias.data(),
                        out.data(), kThreads);
          }
          for (int t = 0; t < T; ++t) {
            p.expectRow(out, t, [&](const nolkref::QuantRow& row, int n) {
              return nolkref::layout0OutputFp16(row, p.w.nibble, p.w.scale, K, n, p.bias[n]);
            });
          }
        }
      }
    }
  }
}

TEST(LinearQ4Layout0Fp16, RowsFromInputWriteOnlyTheLastRow) {
  REQUIRE_FP16_ARITH();
  const int T = 5, K = 128, N = 8;
  const Int8ActProblem p(T, K, N, 5);
  std::vector<int8_t> q(T * K);
  std::vector<__fp16> qs(T * K / kBlock);
  std::vector<__fp16> out(T * N, kUnwritten);
  linearQ4Layout0RowsFp16(p.x.data(), T, K, N, p.w.layout0.data(), p.w.scale.data(), p.bias.data(), q.data(),
                          qs.data(), out.data(), kThreads);
  // Only the last row is written, so every earlier output must still hold the sentinel bit
  // pattern.
  for (int i = 0; i < (T - 1) * N; ++i) ASSERT_EQ(bitsOf(out[i]), bitsOf(kUnwritten)) << i;
  p.expectRow(out, T - 1, [&](const nolkref::QuantRow& row, int n) {
    return nolkref::layout0OutputFp16(row, p.w.nibble, p.w.scale, K, n, p.bias[n]);
  });
}

// ---------------------------------------------------------------------------------------------------
// fp16-activation kernels, for the three weight forms.

struct Q4Widened : nolkref::WidenedWeights {
  const Q4Weights& w;
  explicit Q4Widened(const Q4Weights& weights) : w(weights) {}
  // The nibble minus 8 gives a signed weight from -8 to 7, multiplied by its block scale with a
  // single fp16 rounding.
  __fp16 at(int n, int k) const override {
    return nolkref::mulF16(static_cast<__fp16>(w.nibble[n * w.K + k] - 8.f), w.scale[n * w.B + k / kBlock]);
  }
};

// Widens an int8 weight in the [N][K] order the test generated: the value times its block's scale,
// with K / kBlock scales per channel.
struct Int8Widened : nolkref::WidenedWeights {
  const std::vector<int8_t>& value;
  const std::vector<__fp16>& scale;
  int K;
  Int8Widened(const std::vector<int8_t>& v, const std::vector<__fp16>& s, int k) : value(v), scale(s), K(k) {}
  __fp16 at(int n, int k) const override {
    return nolkref::mulF16(static_cast<__fp16>(static_cast<float>(value[n * K + k])), scale[n * (K / kBlock) + k / kBlock]);
  }
};

// fp16 weight rows are used as they are, with no block scale.
struct Fp16Widened : nolkref::WidenedWeights {
  const std::vector<__fp16>& w;
  int K;
  Fp16Widened(const std::vector<__fp16>& weights, int k) : w(weights), K(k) {}
  __fp16 at(int n, int k) const override { return w[n * K + k]; }
};

enum class WeightForm { kQuadQ4, kInt8Planes, kFp16Rows };

// One problem for the fp16-activation kernels that holds all three weight forms, drawn from one
// seed. run sends rows to the kernel of the chosen form. check compares every output with the
// model over the same weights widened to fp16.
struct Fp16ActProblem {
  int T, K, N;
  WeightForm form;
  std::mt19937 rng;
  std::vector<__fp16> x, bias;
  Q4Weights q4;
  std::vector<int8_t> int8_values, int8_planes;
  std::vector<__fp16> int8_scales, fp16_rows;

  // Declaration order seeds rng first. x, bias and q4 are drawn next, then the int8 and fp16
  // weights in the body, so every form of a given seed sees the same inputs.
  Fp16ActProblem(int t, int k, int n, WeightForm f, unsigned seed)
      : T(t), K(k), N(n), form(f), rng(seed), x(randomHalves(static_cast<size_t>(t) * k, rng)),
        bias(randomHalves(n, rng)), q4(k, n, rng) {
    std::uniform_int_distribution<int> byte(-128, 127);
    int8_values.resize(static_cast<size_t>(N) * K);
    for (int8_t& v : int8_values) v = static_cast<int8_t>(byte(rng));
    // Pins both int8 extremes so every non-empty problem holds -128 and 127.
    if (!int8_values.empty()) {
      int8_values.front() = -128;
      int8_values.back() = 127;
    }
    int8_planes = nolkref::packInt8Planes(int8_values, K, N);
    // One scale per whole block per channel, drawn from 1e-4 to 4e-3.
    int8_scales = randomHalves(static_cast<size_t>(N) * (K / kBlock), rng, 1e-4f, 4e-3f);
    fp16_rows = randomHalves(static_cast<size_t>(N) * K, rng, -0.5f, 0.5f);
  }

  void run(const __fp16* rows, int count, __fp16* out) const {
    switch (form) {
      case WeightForm::kQuadQ4:
        // Each form passes its own packing: the quad-packed nibbles with the [N][B] scales, the
        // int8 planes with their scales, or the raw fp16 rows with no scales.
        linearQ4QuadFp16(rows, count, K, N, q4.quad.data(), q4.scale.data(), bias.data(), out, kThreads);
        break;
      case WeightForm::kInt8Planes:
        linearInt8PlanesFp16(rows, count, K, N, int8_planes.data(), int8_scales.data(), bias.data(), out, kThreads);
        break;
      case WeightForm::kFp16Rows:
        linearFp16RowsFp16(rows, count, K, N, fp16_rows.data(), bias.data(), out, kThreads);
        break;
    }
  }

  // Inputs that take part: whole blocks, and the tail as well for fp16 rows.
  int inputs() const { return form == WeightForm::kFp16Rows ? K : K / kBlock * kBlock; }

  void check(const std::vector<__fp16>& out) const {
    const Q4Widened q4w(q4);
    const Int8Widened i8w(int8_values, int8_scales, K);
    const Fp16Widened f16w(fp16_rows, K);
    // The casts give the conditional one common type; w then refers to the local widened view that
    // matches the form, and all three views live until check returns.
    const nolkref::WidenedWeights& w = form == WeightForm::kQuadQ4       ? static_cast<const nolkref::WidenedWeights&>(q4w)
                                       : form == WeightForm::kInt8Planes ? static_cast<const nolkref::WidenedWeights&>(i8w)
                                                                         : f16w;
    for (int t = 0; t < T; ++t) {
      const __fp16* xt = x.data() + static_cast<size_t>(t) * K;
      for (int n = 0; n < N; ++n) {
        const __fp16 got = out[static_cast<size_t>(t) * N + n];
        // The model sums over the same inputs() count the kernel covers, so the bit comparison
        // includes the trailing inputs for fp16 rows and leaves them out for the scaled forms.
        ASSERT_EQ(bitsOf(got), bitsOf(nolkref::fp16ActOutput(xt, w, inputs(), n, bias[n])))
            << "row " << t << " channel " << n << " value " << static_cast<float>(got);
        // The double sum over the widened weights does not share the fp16 accumulation. The bound
        // is relative to the sum of absolute terms, so cancellation does not tighten it.
        double exact = static_cast<double>(bias[n]), magnitude = std::fabs(exact);
        for (int k = 0; k < inputs(); ++k) {
          const double term = static_cast<double>(w.at(n, k)) * static_cast<double>(xt[k]);
          exact += term;
          magnitude += std::fabs(term);
        }
        EXPECT_NEAR(static_cast<double>(got), exact, 4e-3 * magnitude) << "row " << t << " channel " << n;
      }
    }
  }
};

const char* formName(WeightForm f) {
  return f == WeightForm::kQuadQ4 ? "4-bit quad" : f == WeightForm::kInt8Planes ? "int8 planes" : "fp16 rows";
}

TEST(LinearFp16Activations, BitExactAgainstModelForEveryWeightForm) {
  REQUIRE_FP16_ARITH();
  for (WeightForm form : {WeightForm::kQuadQ4, WeightForm::kInt8Planes, WeightForm::kFp16Rows}) {
    for (int K : {32, 64, 288, 4096}) {  // 288: a run of eight blocks and one more
      for (int N : {4, 8, 12, 16, 40}) {
        for (int T : kTokens) {
          if (K == 4096 && N > 16 && T > 5) continue;  // the largest products add time, not cases
          SCOPED_TRACE(std::string(formName(form)) + " " + sizeName(T, K, N));
          const Fp16ActProblem p(T, K, N, form, 30 + T + K + N);
          std::vector<__fp16> out(static_cast<size_t>(T) * N, kUnwritten);
          p.run(p.x.data(), T, out.data());
          p.check(out);
        }
      }
    }
  }
}

// fp16 weight rows with a group size of 0 still cover K % 32 trailing inputs (a zero-padded block);
// the scaled forms only ever take whole blocks, so K = 16 leaves them the bias.
TEST(LinearFp16Activations, TrailingInputs) {
  REQUIRE_FP16_ARITH();
  for (WeightForm form : {WeightForm::kQuadQ4, WeightForm::kInt8Planes, WeightForm::kFp16Rows}) {
    for (int K : {16, 40, 72}) {
      SCOPED_TRACE(std::string(formName(form)) + " K=" + std::to_string(K));
      // K = 16 has no whole block; 40 and 72 have one and two blocks plus 8 trailing inputs.
      const Fp16ActProblem p(5, K, 8, form, 40 + K);
      std::vector<__fp16> out(5 * 8, kUnwritten);
      p.run(p.x.data(), 5, out.data());
      p.check(out);
      // With no whole block, the scaled forms must write exactly the fp16 bias of each channel.
      if (K == 16 && form != WeightForm::kFp16Rows) {
        for (int i = 0; i < 5 * 8; ++i) EXPECT_EQ(bitsOf(out[i]), bitsOf(p.bias[i % 8]));
      }
    }
  }
}

TEST(LinearFp16Activations, FourRowBlockEqualsFourSingleRows) {
  REQUIRE_FP16_ARITH();
  for (WeightForm form : {WeightForm::kQuadQ4, WeightForm::kInt8Planes, WeightForm::kFp16Rows}) {
    SCOPED_TRACE(formName(form));
    const Fp16ActProblem p(4, 256, 12, form, 50);
    std::vector<__fp16> block(4 * 12), single(4 * 12);
    p.run(p.x.data(), 4, block.data());
    // Single row t starts at x + t * K and writes to out + t * N, the same places the 4-row call
    // uses.
    for (int t = 0; t < 4; ++t) p.run(p.x.data() + t * 256, 1, single.data() + t * 12);
    // memcmp demands identical bits, so the 4-row path must round exactly as four single-row calls
    // do.
    EXPECT_EQ(std::memcmp(block.data(), single.data(), sizeof(__fp16) * block.size()), 0);
  }
}

TEST(LinearFp16Activations, OnesGiveThirtyTwo) {
  REQUIRE_FP16_ARITH();
  const std::vector<__fp16> x(32, static_cast<__fp16>(1.f)), w(4 * 32, static_cast<__fp16>(1.f)),
      bias(4, static_cast<__fp16>(0.f));
  std::vector<__fp16> out(4);
  // Every partial sum of ones is an integer up to 32, exact in fp16, so the result is exactly 32
  // whatever the summation order.
  linearFp16RowsFp16(x.data(), 1, 32, 4, w.data(), bias.data(), out.data(), 1);
  for (__fp16 y : out) EXPECT_EQ(static_cast<float>(y), 32.f);
}

// ---------------------------------------------------------------------------------------------------
// Post-activation pass.

TEST(ActivationTableFp16, LooksUpTheBitPattern) {
  REQUIRE_FP16_ARITH();
  // One entry per 16-bit pattern; h % 1999 - 900 gives neighbouring patterns different values, so
  // a lookup at the wrong index shows.
  std::vector<__fp16> table(65536);
  for (int h = 0; h < 65536; ++h) table[h] = static_cast<__fp16>(static_cast<float>(h % 1999) - 900.f);
  // Zero, negative zero, 1, -2, infinity, the smallest subnormal and the largest finite value,
  // repeated over T = 2 rows.
  const uint16_t patterns[] = {0x0000, 0x8000, 0x3C00, 0xC000, 0x7C00, 0x0001, 0x7BFF};
  const int N = static_cast<int>(std::size(patterns)), T = 2;
  std::vector<__fp16> y(T * N);
  for (int i = 0; i < T * N; ++i) std::memcpy(&y[i], &patterns[i % N], sizeof(uint16_t));
  activationTableFp16(y.data(), T, N, table.data(), kThreads);
  // Each output must equal the table entry indexed by its own input bit pattern.
  for (int i = 0; i < T * N; ++i) EXPECT_EQ(bitsOf(y[i]), bitsOf(table[patterns[i % N]])) << i;
}

}  // namespace linear_fp16
}  // namespace
}  // namespace nolkllm
