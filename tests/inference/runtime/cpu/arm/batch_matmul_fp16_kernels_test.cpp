// Kernels of the fp16 batched matmul against the scalar fp16 models of reference/matmul_fp16_reference.h
// (bit for bit) and the double products of reference/matmul_reference.h. Skipped on cores without
// half-precision arithmetic.
#include "inference/runtime/cpu/arm/llm_fp16/batch_matmul_fp16_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "kernel_test_data.h"
#include "reference/fp16_reference.h"
#include "reference/matmul_fp16_reference.h"
#include "reference/matmul_reference.h"

namespace nolkllm {
namespace {
// Its own scope within the file's: the other kernel tests built in the same batch name their helpers alike.
namespace batch_matmul_fp16 {

using nolktest::randomHalves;

// Thread count handed to every threaded kernel call below.
constexpr int kThreads = 3;
// Fill for cells a kernel must leave alone; -777 is exact in fp16, so checks against it compare
// bits.
const __fp16 kUnwritten = static_cast<__fp16>(-777.f);

// Skips the current test when cpuHasFp16Arith reports no half-precision arithmetic; each test puts
// it first, so the skip comes before any fp16 work.
#define REQUIRE_FP16_ARITH() \
  if (!cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic on this core"

// Comparing bit patterns makes a NaN equal to a NaN with the same bits and tells +0 from -0, which
// == on values would not.
uint16_t bitsOf(__fp16 h) {
  uint16_t b;
  std::memcpy(&b, &h, sizeof b);
  return b;
}

// Every half is exact as a float, so the double reference sees the same inputs as the kernel.
std::vector<float> widen(const __fp16* p, size_t n) { return std::vector<float>(p, p + n); }

// Bit-exact against the model, and within 1e-2 of sum |terms| of the double product.
void expectOutput(__fp16 got, __fp16 model, const nolkref::DotResult& exact, double scale, const std::string& where) {
  // Fatal assertions here return only from this helper, and the caller's loop keeps running.
  // Tolerance example: magnitude 40 with scale 0.125 gives 1e-2 * 40 * 0.125 + 1e-6 = 0.050001.
  ASSERT_EQ(bitsOf(got), bitsOf(model)) << where << ": " << static_cast<float>(got) << " vs " << static_cast<float>(model);
  ASSERT_NEAR(static_cast<double>(got), exact.value * scale, 1e-2 * exact.magnitude * std::fabs(scale) + 1e-6) << where;
}

// Also labels batch, row and column in the generic product test.
std::string at(int h, int s, int p) {
  return "head " + std::to_string(h) + " row " + std::to_string(s) + " column " + std::to_string(p);
}

// ---------------------------------------------------------------------------------------------------
// Micro-kernels.

const int kEdges[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 33};

// For each K, M and N, checks matmulNTScaledFp16 on compact rows and matmulNTFp16 on padded rows.
// Both must match the model bit for bit and leave their padding untouched.
TEST(MatmulNTFp16, BothFormsMatchModelWithEdgesAndKTails) {
  REQUIRE_FP16_ARITH();
  std::mt19937 rng(1);
  const __fp16 scale = static_cast<__fp16>(0.125f);
  for (int K : {1, 3, 4, 5, 8, 127, 128}) {
    for (int M : kEdges) {
      for (int N : kEdges) {
        const std::string where = "M=" + std::to_string(M) + " N=" + std::to_string(N) + " K=" + std::to_string(K);
        // Each row of A and B has three extra values, and only the first K may enter the sums.
        const int lda = K + 3;  // matmulNT: rows longer than the summed prefix
        const std::vector<__fp16> A = randomHalves(static_cast<size_t>(M) * lda, rng);
        const std::vector<__fp16> B = randomHalves(static_cast<size_t>(N) * lda, rng);
        // The scaled form gets two padding columns per output row, which must stay kUnwritten.
        const int ldc = N + 2;
        // Y holds one half past its M * N outputs to catch a write beyond the end.
        std::vector<__fp16> Ys(static_cast<size_t>(M) * ldc, kUnwritten), Y(static_cast<size_t>(M) * N + 1, kUnwritten);
        // matmulNTScaled reads rows of exactly K values.
        std::vector<__fp16> Ak, Bk;
        for (int i = 0; i < M; ++i) Ak.insert(Ak.end(), A.begin() + i * lda, A.begin() + i * lda + K);
        for (int j = 0; j < N; ++j) Bk.insert(Bk.end(), B.begin() + j * lda, B.begin() + j * lda + K);
        matmulNTScaledFp16(Ak.data(), M, K, Bk.data(), N, Ys.data(), ldc, scale);
        matmulNTFp16(A.data(), M, lda, B.data(), N, Y.data(), K);
        for (int i = 0; i < M; ++i) {
          for (int j = 0; j < N; ++j) {
            const std::vector<float> a = widen(&A[i * lda], K), b = widen(&B[j * lda], K);
            const nolkref::DotResult exact = nolkref::dot(a.data(), 1, b.data(), 1, K);
            const __fp16 sum = nolkref::matmulNTOutputF16(&A[i * lda], &B[j * lda], K);
            expectOutput(Y[i * N + j], sum, exact, 1.0, where);
            // The scaled model rounds the sum to fp16 first and then multiplies it by 0.125 in
            // fp16.
            expectOutput(Ys[i * ldc + j], nolkref::mulF16(sum, scale), exact, 0.125, where);
          }
          for (int j = N; j < ldc; ++j) ASSERT_EQ(bitsOf(Ys[i * ldc + j]), bitsOf(kUnwritten)) << where;
        }
        ASSERT_EQ(bitsOf(Y.back()), bitsOf(kUnwritten)) << where;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Attention (row s at sequence position past + s, L = past + S).

struct AttentionCase {
  // S query rows sit at sequence positions past to past + S - 1, with H heads of width D; the keys
  // cover all L positions.
  int S, past, H, D;
  int L() const { return past + S; }
  std::string name() const {
    return "S=" + std::to_string(S) + " past=" + std::to_string(past) + " H=" + std::to_string(H) +
           " D=" + std::to_string(D);
  }
};

// Builds 6 * 3 * 2 * 3 = 108 cases; the S values straddle multiples of 32, so both full and
// partial 32-row blocks occur.
std::vector<AttentionCase> multiRowCases() {
  std::vector<AttentionCase> cases;
  for (int S : {2, 31, 32, 33, 40, 65}) {
    for (int past : {0, 5, 37}) {
      for (int H : {4, 6}) {
        for (int D : {32, 40, 128}) cases.push_back({S, past, H, D});
      }
    }
  }
  return cases;
}

// Gives the columns the multi-row kernels produce for row s. Rows go in blocks of 32: a full block
// covers columns up to past plus its end, capped at L, while the last, partial block covers all L.
// Example with S = 40, past = 5: row 10 ends its block at 32 <= 40, giving min(45, 37) = 37; row
// 35 ends at 64 > 40, giving 45.
int writtenColumns(const AttentionCase& c, int s) {
  const int block_end = (s / 32 + 1) * 32;
  return block_end <= c.S ? std::min(c.L(), c.past + block_end) : c.L();
}

// Written columns include future positions inside the row's block, and each is checked as a full
// scaled dot product. Every column from writtenColumns on must still hold kUnwritten.
TEST(AttentionScoresMultiRowFp16, CausalScoresMatchModelAndTheFutureIsLeftAlone) {
  REQUIRE_FP16_ARITH();
  std::mt19937 rng(2);
  for (const AttentionCase& c : multiRowCases()) {
    SCOPED_TRACE(c.name());
    const int S = c.S, L = c.L(), H = c.H, D = c.D;
    const std::vector<__fp16> q = randomHalves(static_cast<size_t>(H) * S * D, rng);
    const std::vector<__fp16> k = randomHalves(static_cast<size_t>(H) * L * D, rng);
    std::vector<__fp16> Y(static_cast<size_t>(H) * S * L, kUnwritten);
    // The kernel takes the float scale, while the model applies its fp16 rounding after rounding
    // the sum.
    const float scale = 1.f / std::sqrt(static_cast<float>(D));
    const __fp16 scale16 = static_cast<__fp16>(scale);
    attentionScoresMultiRowFp16(q.data(), k.data(), H, S, L, D, scale, Y.data(), kThreads);
    const std::vector<float> qf = widen(q.data(), q.size()), kf = widen(k.data(), k.size());
    for (int h = 0; h < H; ++h) {
      for (int s = 0; s < S; ++s) {
        const size_t qi = (static_cast<size_t>(h) * S + s) * D;
        for (int p = 0; p < L; ++p) {
          const __fp16 got = Y[(static_cast<size_t>(h) * S + s) * L + p];
          if (p >= writtenColumns(c, s)) {
            ASSERT_EQ(bitsOf(got), bitsOf(kUnwritten)) << at(h, s, p);
            continue;
          }
          const size_t ki = (static_cast<size_t>(h) * L + p) * D;
          // The double tolerance is scaled by scale16, the factor the model actually uses.
          expectOutput(got, nolkref::mulF16(nolkref::matmulNTOutputF16(&q[qi], &k[ki], D), scale16),
                       nolkref::dot(&qf[qi], 1, &kf[ki], 1, D), static_cast<double>(scale16), at(h, s, p));
        }
      }
    }
  }
}

TEST(AttentionValuesMultiRowFp16, SumsEveryPositionTheRowAttendsTo) {
  REQUIRE_FP16_ARITH();
  std::mt19937 rng(3);
  const __fp16 nan = static_cast<__fp16>(std::numeric_limits<float>::quiet_NaN());
  for (const AttentionCase& c : multiRowCases()) {
    SCOPED_TRACE(c.name());
    const int S = c.S, L = c.L(), H = c.H, D = c.D;
    std::vector<__fp16> P = randomHalves(static_cast<size_t>(H) * S * L, rng, 0.f, 1.f);
    for (int h = 0; h < H; ++h) {
      for (int s = 0; s < S; ++s) {
        // Future positions the kernel reads hold zero, so they add nothing. Positions it must not
        // read hold NaN, which would turn any output that used them into NaN.
        for (int p = c.past + s + 1; p < L; ++p) {
          P[(static_cast<size_t>(h) * S + s) * L + p] = p < writtenColumns(c, s) ? static_cast<__fp16>(0.f) : nan;
        }
      }
    }
    // The values cache is laid out [L, H * D]; the transpose gives vt[(h * D + d) * L + p].
    const std::vector<__fp16> cache = randomHalves(static_cast<size_t>(L) * H * D, rng);  // [L, H*D]
    std::vector<__fp16> vt(cache.size());
    transposeValueCacheFp16(cache.data(), L, H * D, vt.data());
    std::vector<__fp16> O(static_cast<size_t>(H) * S * D, kUnwritten);
    attentionValuesMultiRowFp16(P.data(), vt.data(), H, S, L, D, O.data(), kThreads);
    const std::vector<float> pf = widen(P.data(), P.size()), vf = widen(vt.data(), vt.size());
    for (int h = 0; h < H; ++h) {
      for (int s = 0; s < S; ++s) {
        const size_t pi = (static_cast<size_t>(h) * S + s) * L;
        for (int d = 0; d < D; ++d) {
          const size_t vi = (static_cast<size_t>(h) * D + d) * L;
          // Spot-checks the transpose at the last position of each head and channel.
          ASSERT_EQ(bitsOf(vt[vi + L - 1]), bitsOf(cache[static_cast<size_t>(L - 1) * H * D + h * D + d]));
          // The fp16 model sums every written column, zeros included, while the double sum stops
          // at past + s + 1. The extra terms are zero, so both describe the same value.
          expectOutput(O[(static_cast<size_t>(h) * S + s) * D + d],
                       nolkref::matmulNTOutputF16(&P[pi], &vt[vi], writtenColumns(c, s)),
                       nolkref::dot(&pf[pi], 1, &vf[vi], 1, c.past + s + 1), 1.0, at(h, s, d));
        }
      }
    }
  }
}

// Single-row cases: S = 1, with 4 * 4 * 4 = 64 combinations of past, H and D.
std::vector<AttentionCase> singleRowCases() {
  std::vector<AttentionCase> cases;
  for (int past : {0, 3, 6, 37}) {
    for (int H : {1, 4, 6, 8}) {
      for (int D : {32, 40, 64, 128}) cases.push_back({1, past, H, D});
    }
  }
  return cases;
}

// Keys come straight from the cache at row stride H * D, with head h at offset h * D. Y gets one
// extra half that must stay kUnwritten.
TEST(AttentionScoresSingleRowFp16, EveryHeadAndPosition) {
  REQUIRE_FP16_ARITH();
  std::mt19937 rng(4);
  for (const AttentionCase& c : singleRowCases()) {
    SCOPED_TRACE(c.name());
    const int L = c.L(), H = c.H, D = c.D, stride = H * D;
    const std::vector<__fp16> q = randomHalves(static_cast<size_t>(H) * D, rng);
    const std::vector<__fp16> cache = randomHalves(static_cast<size_t>(L) * stride, rng);
    std::vector<__fp16> Y(static_cast<size_t>(H) * L + 1, kUnwritten);
    attentionScoresSingleRowFp16(q.data(), cache.data(), stride, H, L, D, 0.5f, Y.data(), kThreads);
    for (int h = 0; h < H; ++h) {
      const std::vector<float> qf = widen(&q[h * D], D);
      for (int p = 0; p < L; ++p) {
        const __fp16* kp = &cache[static_cast<size_t>(p) * stride + h * D];
        const std::vector<float> kf = widen(kp, D);
        expectOutput(Y[h * L + p], nolkref::mulF16(nolkref::singleRowScoreF16(&q[h * D], kp, D), static_cast<__fp16>(0.5f)),
                     nolkref::dot(qf.data(), 1, kf.data(), 1, D), 0.5, at(h, 0, p));
      }
    }
    ASSERT_EQ(bitsOf(Y.back()), bitsOf(kUnwritten));
  }
}

// The sum is rounded to fp16 before the scale: a dot product beyond 65504 is infinite whatever the scale.
TEST(AttentionScoresSingleRowFp16, OverflowBeforeTheScaleGivesInfinity) {
  // Each product is 64 * 64 = 4096, and 32 of them sum to 131072, beyond fp16's 65504. The rounded
  // sum is therefore infinite, although 0.01 times it would be about 1311.
  REQUIRE_FP16_ARITH();
  const int D = 32;
  const std::vector<__fp16> q(D, static_cast<__fp16>(64.f)), k(D, static_cast<__fp16>(64.f));
  __fp16 y;
  // Uses one head and one position, with a key row stride of D.
  attentionScoresSingleRowFp16(q.data(), k.data(), D, 1, 1, D, 0.01f, &y, 1);
  EXPECT_TRUE(std::isinf(static_cast<float>(y)));
}

// The model folds positions p = 0 to L - 1 in order, one fp16 fused multiply-add each, so the
// kernel must keep that order to match bit for bit.
TEST(AttentionValuesSingleRowFp16, FusedStepsOverPositionsInOrder) {
  REQUIRE_FP16_ARITH();
  std::mt19937 rng(5);
  for (const AttentionCase& c : singleRowCases()) {
    SCOPED_TRACE(c.name());
    const int L = c.L(), H = c.H, D = c.D, stride = H * D;
    const std::vector<__fp16> P = randomHalves(static_cast<size_t>(H) * L, rng, 0.f, 1.f);
    const std::vector<__fp16> cache = randomHalves(static_cast<size_t>(L) * stride, rng);
    std::vector<__fp16> Y(static_cast<size_t>(H) * D + 1, kUnwritten);
    attentionValuesSingleRowFp16(P.data(), cache.data(), stride, H, L, D, Y.data(), kThreads);
    for (int h = 0; h < H; ++h) {
      const std::vector<float> pf = widen(&P[h * L], L);
      for (int d = 0; d < D; ++d) {
        __fp16 model = 0;
        std::vector<float> vf;
        for (int p = 0; p < L; ++p) {
          const __fp16 v = cache[static_cast<size_t>(p) * stride + h * D + d];
          model = nolkref::fmaF16(P[h * L + p], v, model);
          vf.push_back(v);
        }
        expectOutput(Y[h * D + d], model, nolkref::dot(pf.data(), 1, vf.data(), 1, L), 1.0, at(h, 0, d));
      }
    }
    ASSERT_EQ(bitsOf(Y.back()), bitsOf(kUnwritten));
  }
}

// ---------------------------------------------------------------------------------------------------
// Generic products.

TEST(BatchMatmulFp16, PerTermRoundingStopsALongSumOfOnesAt2048) {
  // With each term rounded to fp16, 2048 + 1 = 2049 lies halfway between 2048 and 2050 and rounds
  // to the even 2048, so 3000 ones sum to 2048. B is all ones, so both layouts give the same
  // result.
  REQUIRE_FP16_ARITH();
  const int K = 3000, M = 2, P = 3;
  const std::vector<__fp16> A(M * K, static_cast<__fp16>(1.f)), B(K * P, static_cast<__fp16>(1.f));
  std::vector<__fp16> Y(M * P), Yt(M * P);
  batchMatmulFp16(A.data(), B.data(), 1, M, K, P, Y.data());
  batchMatmulTransposedFp16(A.data(), B.data(), 1, M, K, P, Yt.data());
  for (int i = 0; i < M * P; ++i) {
    EXPECT_EQ(static_cast<float>(Y[i]), 2048.f);
    EXPECT_EQ(static_cast<float>(Yt[i]), 2048.f);
  }
}

// The model adds terms in order of k through addTermF16. The plain form reads B as [batch, K, P],
// the transposed form as [batch, P, K].
TEST(BatchMatmulFp16, BothFormsMatchModel) {
  REQUIRE_FP16_ARITH();
  std::mt19937 rng(6);
  const int batch = 3, M = 5, K = 7, P = 6;
  const std::vector<__fp16> A = randomHalves(batch * M * K, rng), B = randomHalves(batch * K * P, rng);
  std::vector<__fp16> Y(batch * M * P), Yt(batch * M * P);
  batchMatmulFp16(A.data(), B.data(), batch, M, K, P, Y.data());
  batchMatmulTransposedFp16(A.data(), B.data(), batch, M, K, P, Yt.data());  // B read as [batch, P, K]
  for (int n = 0; n < batch; ++n) {
    for (int m = 0; m < M; ++m) {
      for (int p = 0; p < P; ++p) {
        __fp16 plain = 0, transposed = 0;
        for (int k = 0; k < K; ++k) {
          plain = nolkref::addTermF16(plain, A[(n * M + m) * K + k], B[(n * K + k) * P + p]);
          transposed = nolkref::addTermF16(transposed, A[(n * M + m) * K + k], B[(n * P + p) * K + k]);
        }
        EXPECT_EQ(bitsOf(Y[(n * M + m) * P + p]), bitsOf(plain)) << at(n, m, p);
        EXPECT_EQ(bitsOf(Yt[(n * M + m) * P + p]), bitsOf(transposed)) << at(n, m, p);
      }
    }
  }
}

}  // namespace batch_matmul_fp16
}  // namespace
}  // namespace nolkllm
