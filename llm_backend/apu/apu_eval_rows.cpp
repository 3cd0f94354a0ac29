#include "llm_backend/apu/apu_eval_rows.h"

#include <algorithm>

#include "llm_backend/common/qel_log.h"

namespace qel {

void push_history(std::vector<int>& history, const int* tokens, size_t n) {
  const size_t len = history.size();
  if (n >= len) {
    std::copy(tokens + (n - len), tokens + n, history.begin());
    return;
  }
  std::copy(history.begin() + n, history.end(), history.begin());
  std::copy(tokens, tokens + n, history.end() - n);
}

bool tokens_in_table(const int* tokens, size_t count, int32_t rows) {
  for (size_t i = 0; i < count; ++i) {
    if (tokens[i] < 0 || tokens[i] >= rows) {
      QEL_LOGE("token %d is outside the embedding table of %d rows", tokens[i], rows);
      return false;
    }
  }
  return true;
}

void convert_logits_row(const int16_t* q, size_t n, float output_scale, half* dst) {
  const half scale = static_cast<half>(output_scale);
  // The product of two fp16 values is exact in float, so one rounding gives the fp16 product.
  for (size_t k = 0; k < n; ++k)
    dst[k] = static_cast<half>(static_cast<float>(static_cast<half>(q[k])) * static_cast<float>(scale));
}

}  // namespace qel
