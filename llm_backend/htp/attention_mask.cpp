#include "llm_backend/htp/attention_mask.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "llm_backend/common/qel_log.h"

namespace qel {

namespace {

// Checks the shape, logs the call and returns a rows × cols array filled with `fill`, or null.
float* new_mask(const char* fn, const std::vector<int>& shape, int sqlen, int n_past, int offset, float fill) {
  // Negative dimensions are refused like a wrong count: they would size the array wrongly.
  if (shape.size() != 2 || shape[0] < 0 || shape[1] < 0) {
    QEL_LOGE("%s: input tgt_shape is invalid", fn);
    return nullptr;
  }
  QEL_LOGD("%s: tgt_shape{%d, %d}, sqlen(%d), n_past(%d), offset(%d)", fn, shape[0], shape[1], sqlen, n_past,
           offset);
  size_t n = static_cast<size_t>(shape[0]) * static_cast<size_t>(shape[1]);
  float* mask = new float[n];
  std::fill(mask, mask + n, fill);
  return mask;
}

}  // namespace

float* nolk_llm_create_mask_fp(std::vector<int> tgt_shape, int sqlen, int n_past, int offset, float value) {
  float* mask = new_mask(__func__, tgt_shape, sqlen, n_past, offset, 0.0f);
  if (!mask) return nullptr;
  const int rows = tgt_shape[0];
  const int64_t cols = tgt_shape[1];
  const float masked = -value;
  for (int r = 0; r < sqlen && r < rows; ++r) {
    float* row = mask + r * cols;
    if (offset > 0) std::fill(row, row + std::min<int64_t>(offset, cols), masked);
    // Wide arithmetic and a floor at column 0: a negative n_past must not reach before the row.
    int64_t t = std::max<int64_t>(int64_t{n_past} + offset + r + 1, 0);
    if (t < cols) std::fill(row + t, row + cols, masked);
  }
  return mask;
}

float* nolk_llm_create_mask_left_padding_fp(std::vector<int> tgt_shape, int sqlen, int n_past, int offset,
                                            float value) {
  float* mask = new_mask(__func__, tgt_shape, sqlen, n_past, offset, -value);
  if (!mask) return nullptr;
  const int64_t rows = tgt_shape[0];
  const int64_t cols = tgt_shape[1];
  // A prompt longer than the window (pad < 0) opens from column 0; columns past the row end are cut off.
  const int64_t pad = std::max<int64_t>(cols - sqlen, 0);
  for (int64_t r = pad; r < rows; ++r) {
    float* row = mask + r * cols;
    const int64_t last = std::min(r, cols - 1);
    if (last >= pad) std::fill(row + pad, row + last + 1, 0.0f);
  }
  return mask;
}

}  // namespace qel
