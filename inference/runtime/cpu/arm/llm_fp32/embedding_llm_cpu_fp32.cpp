/*
 * Fills the output with one float row per token, copied from the embedding table row that the
 * token id selects. Type 8 tables are q4_0 rows, with their fp16 scales in a second region, and go
 * through dequantize_row_q4_0. Type 2 tables are fp16 rows widened by convertHalfToFloat. Any
 * other type, or a null result from checkedTokenIds, returns -2 before the output is touched.
 */
#include <algorithm>

#include "base/utils/half.h"
#include "inference/runtime/cpu/arm/llm_fp32/embedding_fp32.h"
#include "inference/runtime/cpu/llm_op/embedding_llm_cpu.h"

namespace nolkllm {

int EmbeddingLLMCPUFP32::forward() {
  profileStart(runtime_, "Embedding");
  const int tokens = output_->dim(1);
  const int width = table_->dim(0);
  NOLK_LOGD("EmbeddingLLMCPUFP32 embedding shape : [%d %d] SEQ_LEN=%d", table_->dim(1), width, tokens);
  const int type = table_->data_type_;
  if (type != 8 && type != 2) {
    NOLK_LOGE_F("forward", "Unknown embedding type:%d", type);
    return -2;
  }
  const int32_t* ids = checkedTokenIds(tokens);
  if (ids == nullptr) return -2;
  auto* out = static_cast<float*>(output_->memBlock()->data_);
  if (type == 8) {
    const auto* blocks = static_cast<const uint8_t*>(table_->memory_);
    const auto* scales = static_cast<const uint16_t*>(table_->second_region_);
    // Threads go over the tokens: at most one per token, and at least one even when there are no
    // tokens. For example, 3 tokens and 8 threads give 3 threads, each dequantising one row on its
    // own.
    const int threads = std::max(1, std::min(tokens, num_of_threads_));
    // One token: its row's blocks are spread over the threads instead.
    const int row_threads = tokens == 1 ? num_of_threads_ : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < tokens; ++i) {
      const long row = ids[i];
      // A row holds width / 2 bytes, because two 4-bit values share a byte, and width / 32 scales,
      // one per block. For width 4096, row 5 starts at byte 10240 and scale 640. Because row is
      // long, these products do not overflow int.
      dequantize_row_q4_0(blocks + row * width / 2, scales + row * width / 32, out + static_cast<long>(i) * width,
                          width, row_threads);
    }
  } else {
    const auto* halves = static_cast<const uint16_t*>(table_->memory_);
    for (int i = 0; i < tokens; ++i) {
      convertHalfToFloat(halves + static_cast<long>(ids[i]) * width, out + static_cast<long>(i) * width, width);
    }
  }
  profileStop(runtime_, "Embedding");
  return 0;
}

}  // namespace nolkllm
