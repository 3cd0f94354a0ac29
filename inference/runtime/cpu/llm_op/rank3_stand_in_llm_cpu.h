// The shared frame of LLM ops that stand in a graph without computing: valid when the first bottom and
// the first top both have three dimensions, and every operation does nothing.
#pragma once

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class Rank3StandInLLMCPU : public Operator {
 public:
  int resize() override { return 0; }
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // `file` and `name` are the concrete op's source file and class, named by the rank refusal's log line.
  Rank3StandInLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, Runtime* runtime,
                     int op_index, const char* file, const char* name);

  FeatureMap* input_ = nullptr;
  FeatureMap* output_ = nullptr;
};

}  // namespace nolkllm
