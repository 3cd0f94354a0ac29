// The layout transposes against a scalar permutation for every shape with dimensions in
// {1, 7, 8, 9, 13, 16, 17}: below, at and above the 8 x 8 tile, and several tiles with edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "inference/runtime/cpu/arm/llm_fp16/transpose_fp16.h"
#include "inference/runtime/cpu/arm/llm_fp32/transpose_fp32.h"

namespace {

const int kDims[] = {1, 7, 8, 9, 13, 16, 17};

// Element (i0, i1, i2) of the source [d0, d1, d2] lands at the index of (i_perm0, i_perm1, i_perm2) in
// the destination [d_perm0, d_perm1, d_perm2].
template <class T>
std::vector<T> permuted(const std::vector<T>& src, const int (&d)[3], const int (&perm)[3]) {
  std::vector<T> dst(src.size());
  for (int i0 = 0; i0 < d[0]; ++i0) {
    for (int i1 = 0; i1 < d[1]; ++i1) {
      for (int i2 = 0; i2 < d[2]; ++i2) {
        const int idx[3] = {i0, i1, i2};
        const size_t out = (static_cast<size_t>(idx[perm[0]]) * d[perm[1]] + idx[perm[1]]) * d[perm[2]] + idx[perm[2]];
        dst[out] = src[(static_cast<size_t>(i0) * d[1] + i1) * d[2] + i2];
      }
    }
  }
  return dst;
}

// Distinct values, exact in both float and half (below 2048).
template <class T>
std::vector<T> numbered(size_t n) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(static_cast<float>(i % 2000) + 0.5f * ((i / 2000) % 2));
  return v;
}

TEST(TransposeMatrix, MatchesTheScalarTranspose) {
  for (int rows : kDims) {
    for (int cols : kDims) {
      SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
      const std::vector<float> src = numbered<float>(static_cast<size_t>(rows) * cols);
      std::vector<float> dst(src.size() + 1, -1.0f);  // one guard element past the end
      nolkllm::transposeMatrix(src.data(), dst.data(), rows, cols, cols, rows);
      EXPECT_EQ(dst.back(), -1.0f);
      dst.pop_back();
      ASSERT_EQ(dst, permuted(src, {1, rows, cols}, {0, 2, 1}));
    }
  }
}

template <class T>
void checkAll3dPerms() {
  const int perms[][3] = {{1, 0, 2}, {2, 1, 0}, {0, 2, 1}};
  for (const auto& perm : perms) {
    for (int d0 : kDims) {
      for (int d1 : kDims) {
        for (int d2 : kDims) {
          const int d[3] = {d0, d1, d2};
          const std::vector<T> src = numbered<T>(static_cast<size_t>(d0) * d1 * d2);
          std::vector<T> dst(src.size(), static_cast<T>(-1.0f));
          nolkllm::transposeDataFormat3d(src.data(), dst.data(), {d0, d1, d2}, {perm[0], perm[1], perm[2]});
          const std::vector<T> want = permuted(src, d, perm);
          ASSERT_EQ(std::memcmp(dst.data(), want.data(), dst.size() * sizeof(T)), 0)
              << "[" << d0 << ", " << d1 << ", " << d2 << "] perm " << perm[0] << perm[1] << perm[2];
        }
      }
    }
  }
}

TEST(TransposeDataFormat3d, Fp32MatchesTheScalarPermutation) { checkAll3dPerms<float>(); }

TEST(TransposeDataFormat3d, Fp16MatchesTheScalarPermutation) { checkAll3dPerms<__fp16>(); }

TEST(TransposeDataFormat3d, AnUnsupportedPermWritesNothing) {
  const std::vector<float> src = numbered<float>(24);
  std::vector<float> dst(24, -1.0f);
  nolkllm::transposeDataFormat3d(src.data(), dst.data(), {2, 3, 4}, {1, 2, 0});
  EXPECT_EQ(dst, std::vector<float>(24, -1.0f));
}

}  // namespace
