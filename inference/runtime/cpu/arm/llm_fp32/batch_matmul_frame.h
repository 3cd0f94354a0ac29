// The loops of both float leaves' batched matmul kernels (shapes and panels as in
// batch_matmul_fp32_kernels.h), which differ only in their vectors and in how a sum is rounded. Unnamed
// namespace as in int8_block_sums_neon.h: each unit compiles its own copy for its own instruction set.
//
// A leaf's Lanes struct gives:
//   T                                  the element type;
//   Vec, Vec zero(), Vec load(const T*), Vec fma(Vec acc, Vec a, Vec b)
//                                      the 4-lane accumulators of the blocked products;
//   T sum(Vec)                         their lanes' sum;
//   T addTerm(T s, T a, T b)           s + a * b, rounded as the leaf rounds a term;
//   T scaled(T s, T scale)             a score times the scale;
//   Slice, kSliceLanes, Slice zeroSlice(), Slice loadSlice(const T*), Slice madd(Slice acc, Slice v, T p),
//   void storeSlice(T*, Slice), T step(T acc, T p, T v)
//                                      the one-row values: slices of 32 values in vectors of kSliceLanes,
//                                      and the scalar step of the values after them.
#pragma once

#include <algorithm>
#include <type_traits>

namespace nolkllm {
namespace {

// Dot products of RM rows of A with RN rows of B (row strides lda): the first 4*(K/4) terms in four lanes
// (lane l takes the terms with k % 4 == l), their sum, then the remaining terms one by one in order.
template <class Lanes, int RM, int RN, class T = typename Lanes::T>
inline void tileNT(const T* A, const T* B, int lda, int K, T out[RM][RN]) {
  typename Lanes::Vec acc[RM][RN];
  for (int i = 0; i < RM; ++i) {
    for (int j = 0; j < RN; ++j) acc[i][j] = Lanes::zero();
  }
  const int k4 = K > 0 ? K / 4 * 4 : 0;
  for (int k = 0; k < k4; k += 4) {
    typename Lanes::Vec a[RM], b[RN];
    for (int i = 0; i < RM; ++i) a[i] = Lanes::load(A + static_cast<long>(i) * lda + k);
    for (int j = 0; j < RN; ++j) b[j] = Lanes::load(B + static_cast<long>(j) * lda + k);
    for (int i = 0; i < RM; ++i) {
      for (int j = 0; j < RN; ++j) acc[i][j] = Lanes::fma(acc[i][j], a[i], b[j]);
    }
  }
  for (int i = 0; i < RM; ++i) {
    for (int j = 0; j < RN; ++j) {
      T s = Lanes::sum(acc[i][j]);
      for (int k = k4; k < K; ++k) {
        s = Lanes::addTerm(s, A[static_cast<long>(i) * lda + k], B[static_cast<long>(j) * lda + k]);
      }
      out[i][j] = s;
    }
  }
}

// Every (i, j) of an M x N product in 4x4 blocks with their row and column edges; store(i, j, sum).
template <class Lanes, class Store, class T = typename Lanes::T>
void blockedNT(const T* A, int M, const T* B, int N, int lda, int K, Store store) {
  const int m4 = M / 4 * 4, n4 = N / 4 * 4;
  auto run = [&](auto rm, auto rn, int i0, int j0) {
    constexpr int RM = decltype(rm)::value, RN = decltype(rn)::value;
    T out[RM][RN];
    tileNT<Lanes, RM, RN>(A + static_cast<long>(i0) * lda, B + static_cast<long>(j0) * lda, lda, K, out);
    for (int i = 0; i < RM; ++i) {
      for (int j = 0; j < RN; ++j) store(i0 + i, j0 + j, out[i][j]);
    }
  };
  using One = std::integral_constant<int, 1>;
  using Four = std::integral_constant<int, 4>;
  for (int i = 0; i < m4; i += 4) {
    for (int j = 0; j < n4; j += 4) run(Four(), Four(), i, j);
    for (int j = n4; j < N; ++j) run(Four(), One(), i, j);
  }
  for (int i = m4; i < M; ++i) {
    for (int j = 0; j < n4; j += 4) run(One(), Four(), i, j);
    for (int j = n4; j < N; ++j) run(One(), One(), i, j);
  }
}

// Y[i*ldc + j] = scaled(sum_{k<K} A[i*K + k] * B[j*K + k], scale).
template <class Lanes, class T = typename Lanes::T>
void productNTScaled(const T* A, int M, int K, const T* B, int N, T* Y, int ldc, T scale) {
  blockedNT<Lanes>(A, M, B, N, std::max(K, 0), K,
                   [&](int i, int j, T s) { Y[static_cast<long>(i) * ldc + j] = Lanes::scaled(s, scale); });
}

// Y[i*N + j] = sum_{k<K} A[i*lda + k] * B[j*lda + k].
template <class Lanes, class T = typename Lanes::T>
void productNT(const T* A, int M, int lda, const T* B, int N, T* Y, int K) {
  blockedNT<Lanes>(A, M, B, N, lda, K, [&](int i, int j, T s) { Y[static_cast<long>(i) * N + j] = s; });
}

// block(h, first row, rows, columns) for each head h and its blocks of 32 of S rows, parallel over heads: a
// full block takes the columns (or positions) up to its last row's sequence position, the last partial
// block all L.
template <class Block>
void forEachHeadRowBlock(int H, int S, int L, int threads, Block block) {
  constexpr int kRowBlock = 32;
  const int nb = S / kRowBlock, r = S % kRowBlock;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    for (int j = 0; j < nb; ++j) {
      block(h, kRowBlock * j, kRowBlock, std::max(0, std::min(L, L - S + kRowBlock * (j + 1))));
    }
    block(h, kRowBlock * nb, r, L);
  }
}

template <class Lanes, class T = typename Lanes::T>
void scoresMultiRow(const T* queries, const T* keys, int H, int S, int L, int D, T scale, T* Y, int threads) {
  forEachHeadRowBlock(H, S, L, threads, [&](int h, int s0, int rows, int columns) {
    const long row0 = static_cast<long>(h) * S + s0;
    productNTScaled<Lanes>(queries + row0 * D, rows, D, keys + static_cast<long>(h) * L * D, columns, Y + row0 * L, L,
                           scale);
  });
}

template <class Lanes, class T = typename Lanes::T>
void valuesMultiRow(const T* P, const T* values_t, int H, int S, int L, int D, T* O, int threads) {
  forEachHeadRowBlock(H, S, L, threads, [&](int h, int s0, int rows, int positions) {
    const long row0 = static_cast<long>(h) * S + s0;
    productNT<Lanes>(P + row0 * L, rows, L, values_t + static_cast<long>(h) * D * L, D, O + row0 * D, positions);
  });
}

// One row's values from the value cache, slices of 32 values over the positions in order, parallel over
// heads.
template <class Lanes, class T = typename Lanes::T>
void valuesSingleRow(const T* P, const T* values, int cache_stride, int H, int L, int D, T* Y, int threads) {
  constexpr int kSlice = 32, kVectors = kSlice / Lanes::kSliceLanes;
  const int d32 = D / kSlice * kSlice;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const T* ph = P + static_cast<long>(h) * L;
    const T* vh = values + static_cast<long>(h) * D;
    T* yh = Y + static_cast<long>(h) * D;
    for (int j = 0; j < d32; j += kSlice) {
      typename Lanes::Slice acc[kVectors];
      for (auto& a : acc) a = Lanes::zeroSlice();
      for (int p = 0; p < L; ++p) {
        const T* v = vh + static_cast<long>(p) * cache_stride + j;
        for (int i = 0; i < kVectors; ++i) {
          acc[i] = Lanes::madd(acc[i], Lanes::loadSlice(v + Lanes::kSliceLanes * i), ph[p]);
        }
      }
      for (int i = 0; i < kVectors; ++i) Lanes::storeSlice(yh + j + Lanes::kSliceLanes * i, acc[i]);
    }
    // Head sizes that are not a multiple of 32: the last values with the same arithmetic, one at a time.
    for (int d = d32; d < D; ++d) {
      T acc = 0;
      for (int p = 0; p < L; ++p) acc = Lanes::step(acc, ph[p], vh[static_cast<long>(p) * cache_stride + d]);
      yh[d] = acc;
    }
  }
}

// The generic batched products on the calling thread: Y[n][m][p] = sum_k A[n][m][k] * B[at(n, k, p)], each
// output from 0 adding its K terms in order.
template <class Lanes, class At, class T = typename Lanes::T>
void batchProduct(const T* A, const T* B, int batch, int M, int K, int P, T* Y, At at) {
  for (long n = 0; n < batch; ++n) {
    for (long m = 0; m < M; ++m) {
      const T* a = A + (n * M + m) * K;
      for (long p = 0; p < P; ++p) {
        T s = 0;
        for (long k = 0; k < K; ++k) s = Lanes::addTerm(s, a[k], B[at(n, k, p)]);
        Y[(n * M + m) * P + p] = s;
      }
    }
  }
}

// B [batch, K, P] and B [batch, P, K].
template <class Lanes, class T = typename Lanes::T>
void batchProductPlain(const T* A, const T* B, int batch, int M, int K, int P, T* Y) {
  batchProduct<Lanes>(A, B, batch, M, K, P, Y, [=](long n, long k, long p) { return (n * K + k) * P + p; });
}
template <class Lanes, class T = typename Lanes::T>
void batchProductTransposed(const T* A, const T* B, int batch, int M, int K, int P, T* Y) {
  batchProduct<Lanes>(A, B, batch, M, K, P, Y, [=](long n, long k, long p) { return (n * P + p) * K + k; });
}

}  // namespace
}  // namespace nolkllm
