/*
 * Multiplies matching matrices of two inputs batch by batch with plain nested loops, choosing by
 * type_ between Q * P^T (m x m) and Q * P (m x k). Before fetching any block, forward checks the
 * matrix counts, the rows and columns the chosen product reads, and the output shape. An unknown
 * type or a degenerate size returns 0 without writing.
 */
#include "inference/runtime/cpu/arm/fp32/batchmatmul_cpu_fp32.h"

namespace nolkllm {

namespace {

// out (m x m) = q (m x k, rows of q_cols) times p^T (p: m x k).
void productTransposed(float* out, const float* p, const float* q, int64_t m, int64_t k, int64_t q_cols) {
  for (int64_t r = 0; r < m; ++r)
    for (int64_t c = 0; c < m; ++c) {
      float sum = 0.0f;
      // Row r of q is dotted with row c of p over k terms. q's rows are q_cols apart.
      for (int64_t j = 0; j < k; ++j) sum += p[c * k + j] * q[r * q_cols + j];
      out[r * m + c] = sum;
    }
}

// out (m x k) = q (m x m, rows of q_cols) times p (m x k).
void product(float* out, const float* p, const float* q, int64_t m, int64_t k, int64_t q_cols) {
  for (int64_t r = 0; r < m; ++r)
    for (int64_t c = 0; c < k; ++c) {
      float sum = 0.0f;
      // Only the first m columns of q's row r are read, which is why q_cols may exceed m.
      for (int64_t j = 0; j < m; ++j) sum += q[r * q_cols + j] * p[j * k + c];
      out[r * k + c] = sum;
    }
}

}  // namespace

int BatchMatMulCPUFP32::forward() {
  NOLK_LOGD("BatchMatMulCPUFP32::forward\n");
  const bool transposed = type_ == "Transpose";
  if (!transposed && type_ != "NotTranspose") return 0;
  const std::vector<int> p_dims = nchw(bottom_), q_dims = nchw(second_), out_dims = nchw(top_);
  const int64_t batches = p_dims[1], m = p_dims[2], k = p_dims[3];
  // k < 1 only matters for NotTranspose. A transposed product with k = 0 requires q_cols = 0, sums
  // no terms, and fills the output with zeros.
  if (batches < 1 || m < 1 || (!transposed && k < 1)) return 0;
  const int64_t q_rows = q_dims[2], q_cols = q_dims[3];
  if (q_dims[1] != batches) {
    NOLK_LOGE_F("forward", "BatchMatMulCPUFP32: the inputs hold %d and %d matrices.", p_dims[1], q_dims[1]);
    return -2;
  }
  // For example, with P 3 x 4, Transpose needs Q with at least 3 rows of exactly 4 floats, and
  // NotTranspose needs Q at least 3 x 3.
  if (q_rows < m || (transposed ? q_cols != k : q_cols < m)) {
    NOLK_LOGE_F("forward", "BatchMatMulCPUFP32: %s product of [%d x %d] and [%d x %d] matrices does not fit.",
                type_.c_str(), q_dims[2], q_dims[3], p_dims[2], p_dims[3]);
    return -2;
  }
  const int64_t width = transposed ? m : k;
  if (out_dims[2] != m || out_dims[3] != width) {
    NOLK_LOGE_F("forward", "BatchMatMulCPUFP32: output matrices of [%d x %d] for a %s product of [%d x %d].",
                out_dims[2], out_dims[3], type_.c_str(), static_cast<int>(m), static_cast<int>(width));
    return -2;
  }
  const auto* p = static_cast<const float*>(blockData(bottom_, batches * m * k, 4, "forward"));
  const auto* q = static_cast<const float*>(blockData(second_, batches * q_rows * q_cols, 4, "forward"));
  auto* out = static_cast<float*>(blockData(top_, batches * m * width, 4, "forward"));
  if (p == nullptr || q == nullptr || out == nullptr) return -1;
  for (int64_t i = 0; i < batches; ++i) {
    const float* p_i = p + i * m * k;
    const float* q_i = q + i * q_rows * q_cols;
    float* out_i = out + i * m * width;
    if (transposed) {
      productTransposed(out_i, p_i, q_i, m, k, q_cols);
    } else {
      product(out_i, p_i, q_i, m, k, q_cols);
    }
  }
  return 0;
}

}  // namespace nolkllm
