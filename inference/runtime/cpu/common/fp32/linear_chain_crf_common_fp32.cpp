/*
 * Runs Viterbi decoding in fp32. resize asks the shared intermediate buffer for two steps x tags
 * tables. forward fills the best path score and back-pointer for each step and tag, chooses the
 * best tag at the last decoded step, and walks the back-pointers to step 0. Decoding writes one
 * int32 tag per step, at lane 0 of a 4-wide block in NC4HW4.
 */
#include "inference/runtime/cpu/common/fp32/linear_chain_crf_common_fp32.h"

#include <cstdint>
#include <limits>

#include "inference/core/intermediate_buffer.h"

namespace nolkllm {

namespace {
// The two tables use 4-byte entries. For example, 10 steps and 5 tags need 400 bytes.
size_t scratchBytes(int steps, int tags) { return static_cast<size_t>(steps) * static_cast<size_t>(tags) * 2 * 4; }
}  // namespace

LinearChainCRFCommFP32::LinearChainCRFCommFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                               std::vector<Tensor*>& weights, const lite::LinearChainCRFParam& param,
                                               Runtime* runtime)
    : LinearChainCRFCPU(inputs, outputs, weights, param, runtime) {
  // Only logs here; valid_ is not changed.
  if (valid_ && intermediate_buffer_ == nullptr) {
    NOLK_LOGE_F("_initMemory", "intermediate_buffer is nullptr, cannot alloc temp memory!");
    NOLK_LOGE_F("LinearChainCRFCommFP32", "LinearChainCPUFP32 constructor _initMemory failed, res = %d", -4);
  }
}

int LinearChainCRFCommFP32::resize() {
  if (const int result = LinearChainCRFCPU::resize(); result != 0) return result;
  if (const int result = requestScratch(&path_buffer_, scratchBytes(seq_len_, num_tags_)); result != 0) {
    NOLK_LOGE_F("resize", "LinearChainCRFCPUFP32 resize _initMemory failed, res = %d", result);
    return result;
  }
  return 0;
}

int LinearChainCRFCommFP32::forward() {
  NOLK_LOGD("LinearChainCRFCommFP32::forward");
  const int steps = seq_len_;
  const int tags = num_tags_;
  const int64_t cells = static_cast<int64_t>(steps) * tags;
  // Elements from one step to the next: in NC4HW4 each step is an image of whole channel blocks.
  const bool blocked = data_format_ == 1;
  // In NC4HW4, tags are rounded up to whole blocks, so 5 tags give a row of 8 floats.
  const int64_t row = blocked ? (tags + 3) / 4 * 4 : tags;
  const int64_t out_step = blocked ? 4 : 1;
  const auto* emissions = static_cast<const float*>(blockData(bottom_, steps * row, sizeof(float), "forward"));
  auto* out = static_cast<int32_t*>(blockData(top_, steps * out_step, sizeof(int32_t), "forward"));
  if (emissions == nullptr || out == nullptr) return -1;
  if (!scratchHolds(&path_buffer_, scratchBytes(steps, tags))) {
    NOLK_LOGE_F("forward", "LinearChainCRFCommFP32: the scratch for [%d, %d] was not planned.", steps, tags);
    return -1;
  }
  intermediate_buffer_->resetData();
  auto* back = static_cast<int32_t*>(path_buffer_);
  // The scores follow the cells back-pointers in the same buffer.
  auto* score = reinterpret_cast<float*>(back + cells);

  // The emission of (t, j) as the decoder sees it: start scores join step 0, end scores the last step,
  // added in the order the scores would be added to the emissions themselves.
  auto emission = [&](int64_t t, int j) {
    float e = emissions[t * row + j];
    if (start_ != nullptr && t == 0) e += start_[j];
    if (end_ != nullptr && t == steps - 1) e += end_[j];
    return e;
  };
  // Step 0 has no predecessor, so row 0 of `back` is never written or read.
  for (int j = 0; j < tags; ++j) score[j] = emission(0, j);
  for (int t = 1; t < steps; ++t) {
    const float* prev = score + static_cast<int64_t>(t - 1) * tags;
    float* row = score + static_cast<int64_t>(t) * tags;
    int32_t* from = back + static_cast<int64_t>(t) * tags;
    for (int j = 0; j < tags; ++j) {
      const float e = emission(t, j);
      float best = -std::numeric_limits<float>::infinity();
      int32_t best_k = 0;
      for (int k = 0; k < tags; ++k) {
        // The parentheses fix the order in which the three floats are added.
        const float candidate = (prev[k] + e) + transitions_[static_cast<int64_t>(k) * tags + j];
        if (candidate > best) {  // strict: the lowest k wins ties and NaN never wins
          best = candidate;
          best_k = k;
        }
      }
      row[j] = best;
      from[j] = best_k;
    }
  }
  // Only the first n steps are decoded. End scores still join step steps - 1.
  const int n = decode_len_ < steps ? decode_len_ : steps;
  const float* last = score + static_cast<int64_t>(n - 1) * tags;
  int32_t tag = 0;
  for (int j = 1; j < tags; ++j) {
    // A strict comparison means the lowest tag wins ties.
    if (last[j] > last[tag]) tag = j;
  }
  out[(n - 1) * out_step] = tag;
  for (int p = n - 2; p >= 0; --p) {
    // The back-pointer stored at step p + 1 names the best tag at step p.
    tag = back[static_cast<int64_t>(p + 1) * tags + tag];
    out[p * out_step] = tag;
  }
  return 0;
}

}  // namespace nolkllm
