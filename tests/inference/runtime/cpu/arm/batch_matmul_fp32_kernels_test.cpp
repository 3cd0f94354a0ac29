// Kernels of the fp32 batched matmul against the double models of reference/matmul_reference.h.
#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_fp32_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_data.h"
#include "reference/matmul_reference.h"

namespace nolkllm {
namespace {
// Its own scope within the file's: the other kernel tests built in the same batch name their helpers alike.
namespace batch_matmul_fp32 {

// Sentinel that fills every output buffer before a kernel runs, so any cell the kernel must not
// touch can be checked with exact equality afterwards.
constexpr float kUnwritten = -7777.f;
// Thread count passed as the last argument to each of the four attention kernels.
constexpr int kThreads = 3;
// Relative tolerance, applied to the reference's magnitude rather than to its value, so sums that
// cancel towards zero are not held to an unreachable bound.
constexpr double kRel = 1e-5;

using nolktest::randomFloats;

// The bound scales with |scale| because the kernel's result is multiplied by it. The 1e-30 keeps
// the bound positive when the magnitude is zero, as for an empty reduction. Being an ASSERT inside
// a void helper, a failure returns only from this helper, not from the calling test.
void expectClose(float got, const nolkref::DotResult& want, double scale, const std::string& where) {
  ASSERT_NEAR(got, want.value * scale, kRel * want.magnitude * std::fabs(scale) + 1e-30) << where;
}

// Location text for failure messages; the three indices are reused as batch, row, column in the
// generic tests and as head, row, channel in the values tests.
std::string at(int h, int s, int p) {
  return "head " + std::to_string(h) + " row " + std::to_string(s) + " column " + std::to_string(p);
}

// ---------------------------------------------------------------------------------------------------
// Micro-kernels.

const int kEdges[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 33};

// 7 reduction lengths times 11 by 11 output shapes give 847 runs, covering tails of each tile size
// around 4 and 8 and lengths just past 32 and 128.
TEST(MatmulNTScaled, MatchesDoubleReferenceWithEdgesAndKTails) {
  std::mt19937 rng(1);
  for (int K : {1, 3, 4, 5, 8, 127, 128}) {
    for (int M : kEdges) {
      for (int N : kEdges) {
        const int ldc = N + 2;  // columns beyond N belong to someone else
        const std::vector<float> A = randomFloats(static_cast<size_t>(M) * K, rng);
        const std::vector<float> B = randomFloats(static_cast<size_t>(N) * K, rng);
        // Row i of Y starts at i*ldc, so each row ends in two sentinel cells that must survive.
        std::vector<float> Y(static_cast<size_t>(M) * ldc, kUnwritten);
        matmulNTScaled(A.data(), M, K, B.data(), N, Y.data(), ldc, 0.125f);
        for (int i = 0; i < M; ++i) {
          for (int j = 0; j < ldc; ++j) {
            const std::string where = "M=" + std::to_string(M) + " N=" + std::to_string(N) + " K=" +
                                      std::to_string(K) + " at " + std::to_string(i) + "," + std::to_string(j);
            // Columns N and N+1 are the padding of the row and must keep the sentinel exactly.
            if (j >= N) {
              ASSERT_EQ(Y[i * ldc + j], kUnwritten) << where;
            } else {
              // B is stored N rows by K, so output (i, j) is the dot of row i of A with row j of
              // B, both contiguous, scaled by 0.125.
              expectClose(Y[i * ldc + j], nolkref::dot(&A[i * K], 1, &B[j * K], 1, K), 0.125, where);
            }
          }
        }
      }
    }
  }
}

// With K = 0 nothing is read from A or B, yet all 2 x 3 outputs must become exactly 0 despite the
// scale of 2, so the kernel has to store zeros rather than skip the rows.
TEST(MatmulNTScaled, EmptyReductionGivesZero) {
  const float A[1] = {1.f}, B[1] = {1.f};
  float Y[6];
  std::fill(std::begin(Y), std::end(Y), kUnwritten);
  matmulNTScaled(A, 2, 0, B, 3, Y, 3, 2.f);
  for (float y : Y) EXPECT_EQ(y, 0.f);
}

// A and B share one row stride lda, while only the first K floats of each row are summed; K = 0 is
// included here.
TEST(MatmulNT, MatchesDoubleReferenceWithSharedRowStride) {
  std::mt19937 rng(2);
  for (int K : {0, 1, 3, 4, 5, 8, 127, 128}) {
    for (int M : kEdges) {
      for (int N : kEdges) {
        const int lda = K + 3;  // rows are longer than the summed prefix
        const std::vector<float> A = randomFloats(static_cast<size_t>(M) * lda, rng);
        const std::vector<float> B = randomFloats(static_cast<size_t>(N) * lda, rng);
        // Y is dense M x N plus one trailing sentinel cell.
        std::vector<float> Y(static_cast<size_t>(M) * N + 1, kUnwritten);
        matmulNT(A.data(), M, lda, B.data(), N, Y.data(), K);
        for (int i = 0; i < M; ++i) {
          for (int j = 0; j < N; ++j) {
            expectClose(Y[i * N + j], nolkref::dot(&A[i * lda], 1, &B[j * lda], 1, K), 1.0,
                        "M=" + std::to_string(M) + " N=" + std::to_string(N) + " K=" + std::to_string(K));
          }
        }
        // The extra cell proves no write past M*N.
        ASSERT_EQ(Y.back(), kUnwritten);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Attention. Row s of a step sits at sequence position past + s, with L = past + S positions.

struct AttentionCase {
  // S rows are computed this step, past earlier positions are already cached, over H heads of
  // width D.
  int S, past, H, D;
  // Total positions a row may see; the last row (s = S-1) attends to all of them.
  int L() const { return past + S; }
  std::string name() const {
    return "S=" + std::to_string(S) + " past=" + std::to_string(past) + " H=" + std::to_string(H) +
           " D=" + std::to_string(D);
  }
};

// 6 x 3 x 3 x 3 = 162 cases, with S around the block size 32 so that full and partial blocks both
// occur.
std::vector<AttentionCase> multiRowCases() {
  std::vector<AttentionCase> cases;
  for (int S : {2, 31, 32, 33, 40, 65}) {
    for (int past : {0, 5, 37}) {
      for (int H : {4, 6, 8}) {
        for (int D : {32, 64, 128}) cases.push_back({S, past, H, D});
      }
    }
  }
  return cases;
}

// Last column (exclusive) a kernel must write for row s: a full block of 32 reaches its last row's
// position, the last partial block all L.
int writtenColumns(const AttentionCase& c, int s) {
  // Worked example with S = 40 and past = 5 (L = 45): row 10 lies in the full block 0..31,
  // block_end 32 <= 40, so it writes min(45, 37) = 37 columns; row 35 lies in the partial block,
  // block_end 64 > 40, so it writes all 45.
  const int block_end = (s / 32 + 1) * 32;
  return block_end <= c.S ? std::min(c.L(), c.past + block_end) : c.L();
}

// Scores are checked up to each row's written limit, which includes positions beyond past + s
// inside the row's block, and everything after that limit must remain the sentinel.
TEST(AttentionScoresMultiRowFp32, EveryCausalScoreMatchesAndTheFutureIsLeftAlone) {
  std::mt19937 rng(3);
  for (const AttentionCase& c : multiRowCases()) {
    SCOPED_TRACE(c.name());
    const int S = c.S, L = c.L(), H = c.H, D = c.D;
    const std::vector<float> q = randomFloats(static_cast<size_t>(H) * S * D, rng);  // [H, S, D]
    const std::vector<float> k = randomFloats(static_cast<size_t>(H) * L * D, rng);  // [H, L, D]
    // Y is dense [H, S, L].
    std::vector<float> Y(static_cast<size_t>(H) * S * L, kUnwritten);
    // The usual 1/sqrt(D) attention scaling, e.g. 0.125 for D = 64.
    const float scale = 1.f / std::sqrt(static_cast<float>(D));
    attentionScoresMultiRowFp32(q.data(), k.data(), H, S, L, D, scale, Y.data(), kThreads);
    for (int h = 0; h < H; ++h) {
      for (int s = 0; s < S; ++s) {
        const int written = writtenColumns(c, s);
        // Guards writtenColumns itself: the written range must cover every causal position past +
        // s.
        ASSERT_GT(written, c.past + s);  // every position the row may attend to
        for (int p = 0; p < L; ++p) {
          const float got = Y[(static_cast<size_t>(h) * S + s) * L + p];
          // Past the row's written limit the kernel must not store anything.
          if (p >= written) {
            ASSERT_EQ(got, kUnwritten) << at(h, s, p);
          } else {
            expectClose(got, nolkref::dot(&q[(h * S + s) * D], 1, &k[(static_cast<size_t>(h) * L + p) * D], 1, D),
                        scale, at(h, s, p));
          }
        }
      }
    }
  }
}

TEST(AttentionValuesMultiRowFp32, SumsEveryPositionTheRowAttendsTo) {
  std::mt19937 rng(4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const AttentionCase& c : multiRowCases()) {
    SCOPED_TRACE(c.name());
    const int S = c.S, L = c.L(), H = c.H, D = c.D;
    // Probabilities after the causal mask: zero in the future up to what the row's block sums, and NaN
    // beyond it, so reading past the block's positions would show.
    std::vector<float> P = randomFloats(static_cast<size_t>(H) * S * L, rng);
    // Future columns inside the row's block are set to 0 and those beyond it to NaN; a NaN read
    // would make the output NaN and fail the comparison, while the zeros add nothing to the sum.
    for (int h = 0; h < H; ++h) {
      for (int s = 0; s < S; ++s) {
        for (int p = c.past + s + 1; p < L; ++p) P[(static_cast<size_t>(h) * S + s) * L + p] = p < writtenColumns(c, s) ? 0.f : nan;
      }
    }
    // Values are held transposed: row (h, d) runs over all L positions contiguously.
    const std::vector<float> vt = randomFloats(static_cast<size_t>(H) * D * L, rng);  // [H*D, L]
    std::vector<float> O(static_cast<size_t>(H) * S * D, kUnwritten);
    attentionValuesMultiRowFp32(P.data(), vt.data(), H, S, L, D, O.data(), kThreads);
    for (int h = 0; h < H; ++h) {
      for (int s = 0; s < S; ++s) {
        for (int d = 0; d < D; ++d) {
          // The reference sums only the past + s + 1 causal positions of row s.
          expectClose(O[(static_cast<size_t>(h) * S + s) * D + d],
                      nolkref::dot(&P[(static_cast<size_t>(h) * S + s) * L], 1, &vt[(static_cast<size_t>(h) * D + d) * L], 1,
                                   c.past + s + 1),
                      1.0, at(h, s, d));
        }
      }
    }
  }
}

// Single-row decoding: S = 1, 7 x 4 x 4 = 112 cases, with D = 40 also covering a head width that
// is not a multiple of 32.
std::vector<AttentionCase> singleRowCases() {
  std::vector<AttentionCase> cases;
  for (int past : {0, 2, 3, 5, 6, 36, 37}) {
    for (int H : {1, 4, 6, 8}) {
      for (int D : {32, 40, 64, 128}) cases.push_back({1, past, H, D});
    }
  }
  return cases;
}

TEST(AttentionScoresSingleRowFp32, EveryHeadAndPositionFromTheCache) {
  std::mt19937 rng(5);
  for (const AttentionCase& c : singleRowCases()) {
    SCOPED_TRACE(c.name());
    // The cache is [L, H, D], so position p of head h starts at p*stride + h*D.
    const int L = c.L(), H = c.H, D = c.D, stride = H * D;
    const std::vector<float> q = randomFloats(static_cast<size_t>(H) * D, rng);
    const std::vector<float> cache = randomFloats(static_cast<size_t>(L) * stride, rng);  // [L, H, D]
    // Scores are dense [H, L] with one trailing sentinel.
    std::vector<float> Y(static_cast<size_t>(H) * L + 1, kUnwritten);
    attentionScoresSingleRowFp32(q.data(), cache.data(), stride, H, L, D, 0.5f, Y.data(), kThreads);
    for (int h = 0; h < H; ++h) {
      for (int p = 0; p < L; ++p) {
        expectClose(Y[h * L + p], nolkref::dot(&q[h * D], 1, &cache[static_cast<size_t>(p) * stride + h * D], 1, D),
                    0.5, at(h, 0, p));
      }
    }
    ASSERT_EQ(Y.back(), kUnwritten);
  }
}

// Exact equality is required: the expected value rounds each product to float, then adds positions
// 0 to L-1 in order, so the kernel must accumulate each output in this same order and rounding.
TEST(AttentionValuesSingleRowFp32, RoundsEachProductAndSumsPositionsInOrder) {
  std::mt19937 rng(6);
  for (const AttentionCase& c : singleRowCases()) {
    SCOPED_TRACE(c.name());
    const int L = c.L(), H = c.H, D = c.D, stride = H * D;
    const std::vector<float> P = randomFloats(static_cast<size_t>(H) * L, rng);
    const std::vector<float> cache = randomFloats(static_cast<size_t>(L) * stride, rng);
    std::vector<float> Y(static_cast<size_t>(H) * D + 1, kUnwritten);
    attentionValuesSingleRowFp32(P.data(), cache.data(), stride, H, L, D, Y.data(), kThreads);
    for (int h = 0; h < H; ++h) {
      for (int d = 0; d < D; ++d) {
        float want = 0.f;
        for (int p = 0; p < L; ++p) {
          const float product = P[h * L + p] * cache[static_cast<size_t>(p) * stride + h * D + d];
          want = want + product;
        }
        ASSERT_EQ(Y[h * D + d], want) << at(h, 0, d);
      }
    }
    ASSERT_EQ(Y.back(), kUnwritten);
  }
}

// ---------------------------------------------------------------------------------------------------
// Generic products.

TEST(BatchMatmulFp32, TransposedSmallExample) {
  const float A[] = {1, 2, 3, 4, 5, 6};  // [1, 2, 3]
  const float B[] = {1, 0, 0, 0, 1, 0};  // [1, 2, 3]: rows (1, 0, 0) and (0, 1, 0)
  float Y[4];
  // Batch 1, M 2, K 3, P 2: row (1,2,3) dotted with (1,0,0) and (0,1,0) gives 1 and 2; row (4,5,6)
  // gives 4 and 5.
  batchMatmulTransposedFp32(A, B, 1, 2, 3, 2, Y);
  EXPECT_EQ(std::vector<float>(Y, Y + 4), (std::vector<float>{1, 2, 4, 5}));
}

TEST(BatchMatmulFp32, EmptyReductionGivesZeroRows) {
  // K = 0 means neither operand is read, so a single float serves as both pointers.
  const float unused = 1.f;
  std::vector<float> Y(2 * 3 * 4, kUnwritten);
  batchMatmulFp32(&unused, &unused, 2, 3, 0, 4, Y.data());
  for (float y : Y) EXPECT_EQ(y, 0.f);
  // Refilled so the transposed call's zeros cannot be left over from the first call.
  std::fill(Y.begin(), Y.end(), kUnwritten);
  batchMatmulTransposedFp32(&unused, &unused, 2, 3, 0, 4, Y.data());
  for (float y : Y) EXPECT_EQ(y, 0.f);
}

TEST(BatchMatmulFp32, BothFormsMatchDoubleReference) {
  std::mt19937 rng(7);
  // All four sizes differ, so a swapped dimension or stride would show.
  const int batch = 3, M = 5, K = 7, P = 6;
  const std::vector<float> A = randomFloats(batch * M * K, rng);
  const std::vector<float> B = randomFloats(batch * K * P, rng);
  std::vector<float> Y(batch * M * P), Yt(batch * M * P);
  batchMatmulFp32(A.data(), B.data(), batch, M, K, P, Y.data());
  // The same buffer serves both forms, since K*P floats per batch fit either layout.
  batchMatmulTransposedFp32(A.data(), B.data(), batch, M, K, P, Yt.data());  // B read as [batch, P, K]
  for (int n = 0; n < batch; ++n) {
    for (int m = 0; m < M; ++m) {
      for (int p = 0; p < P; ++p) {
        const float* a = &A[(n * M + m) * K];
        // Plain form: column p of B's K x P matrix, read with stride P.
        expectClose(Y[(n * M + m) * P + p], nolkref::dot(a, 1, &B[n * K * P + p], P, K), 1.0, at(n, m, p));
        expectClose(Yt[(n * M + m) * P + p], nolkref::dot(a, 1, &B[(n * P + p) * K], 1, K), 1.0, at(n, m, p));
      }
    }
  }
}

}  // namespace batch_matmul_fp32
}  // namespace
}  // namespace nolkllm
