#include "inference/runtime/cpu/arm/llm_fp32/transpose_fp32.h"

#include <arm_neon.h>

#include <cstddef>

#include "inference/runtime/cpu/arm/llm_fp32/transpose_3d.h"

namespace nolkllm {

namespace {

// Rows a, b, c, d become columns.
inline void transpose4x4(float32x4_t& a, float32x4_t& b, float32x4_t& c, float32x4_t& d) {
  const float64x2_t ab0 = vreinterpretq_f64_f32(vtrn1q_f32(a, b));  // a0 b0 a2 b2
  const float64x2_t ab1 = vreinterpretq_f64_f32(vtrn2q_f32(a, b));  // a1 b1 a3 b3
  const float64x2_t cd0 = vreinterpretq_f64_f32(vtrn1q_f32(c, d));  // c0 d0 c2 d2
  const float64x2_t cd1 = vreinterpretq_f64_f32(vtrn2q_f32(c, d));  // c1 d1 c3 d3
  a = vreinterpretq_f32_f64(vtrn1q_f64(ab0, cd0));
  b = vreinterpretq_f32_f64(vtrn1q_f64(ab1, cd1));
  c = vreinterpretq_f32_f64(vtrn2q_f64(ab0, cd0));
  d = vreinterpretq_f32_f64(vtrn2q_f64(ab1, cd1));
}

// The 8 x 8 tile at src (row stride cols) into dst (row stride rows).
inline void transpose8x8(const float* src, float* dst, size_t cols, size_t rows) {
  float32x4_t lo[8], hi[8];  // columns 0..3 and 4..7 of each source row
  for (int r = 0; r < 8; ++r) {
    lo[r] = vld1q_f32(src + r * cols);
    hi[r] = vld1q_f32(src + r * cols + 4);
  }
  transpose4x4(lo[0], lo[1], lo[2], lo[3]);
  transpose4x4(lo[4], lo[5], lo[6], lo[7]);
  transpose4x4(hi[0], hi[1], hi[2], hi[3]);
  transpose4x4(hi[4], hi[5], hi[6], hi[7]);
  for (int c = 0; c < 4; ++c) {
    vst1q_f32(dst + c * rows, lo[c]);
    vst1q_f32(dst + c * rows + 4, lo[c + 4]);
    vst1q_f32(dst + (c + 4) * rows, hi[c]);
    vst1q_f32(dst + (c + 4) * rows + 4, hi[c + 4]);
  }
}

}  // namespace

void transposeMatrix(const float* src, float* dst, int rows, int cols, int cols2, int rows2) {
  const int rows8 = rows / 8 * 8, cols8 = cols / 8 * 8;
  if (rows >= 8 && cols >= 8) {
    for (int r = 0; r < rows8; r += 8) {
      for (int c = 0; c < cols8; c += 8) {
        transpose8x8(src + static_cast<size_t>(r) * cols + c, dst + static_cast<size_t>(c) * rows + r, cols, rows);
      }
    }
  }
  // Edges outside the tiles; their shared corner is written twice with the same values.
  for (int c = cols8; c < cols2; ++c) {
    for (int r = 0; r < rows2; ++r) dst[static_cast<size_t>(c) * rows2 + r] = src[static_cast<size_t>(r) * cols + c];
  }
  for (int r = rows8; r < rows2; ++r) {
    for (int c = 0; c < cols2; ++c) dst[static_cast<size_t>(c) * rows2 + r] = src[static_cast<size_t>(r) * cols + c];
  }
}

void transposeDataFormat3d(const float* src, float* dst, const std::vector<int>& dims, const std::vector<int>& perm) {
  transposeDataFormat3dOf(src, dst, dims, perm, [](const float* s, float* d, int rows, int cols) {
    transposeMatrix(s, d, rows, cols, cols, rows);
  });
}

}  // namespace nolkllm
