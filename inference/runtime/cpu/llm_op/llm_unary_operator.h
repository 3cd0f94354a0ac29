// The frame of the LLM operators that read one feature map and write one (reshape, strided slice,
// transpose, RoPE and the two row norms): the two maps, the thread count every resize refreshes, the
// channel block, and the family's forward, which only its data-type leaves override.
#pragma once

#include <vector>

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class LLMUnaryOperator : public Operator {
 public:
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // The first input and output (null when the layer has none), the runtime's thread count and the
  // channel block of the data type.
  LLMUnaryOperator(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, Runtime* runtime,
                   int op_index);

  FeatureMap* input_ = nullptr;
  FeatureMap* output_ = nullptr;
  int num_of_threads_ = 4;
  int channel_block_ = 4;
};

// The layer and RMS norms over the last axis of rank-3 maps: the gain (and the layer norm's shift) of
// one row, read as the net's element type, and epsilon. Their messages name the family's source file.
class LLMRowNormOperator : public LLMUnaryOperator {
 public:
  // Output = input shape; -2 unless the input has three dimensions (silently) and the gains cover a row.
  int resize() override;

 protected:
  LLMRowNormOperator(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, AttrMap& attrs,
                     Tensor* gamma, Runtime* runtime, int op_index, const char* family_file);

  // True when the family's gains are of the net's element type and hold `width` values (else logged).
  virtual bool gainsCoverRow(int width) const = 0;
  // -2 (logged) unless input and output both have three dimensions.
  int checkRank() const;

  Tensor* gamma_ = nullptr;  // d2 values of the leaf's element type
  float epsilon_ = 0.0f;     // read only by the fp32 leaves

 private:
  const char* family_file_;
};

}  // namespace nolkllm
