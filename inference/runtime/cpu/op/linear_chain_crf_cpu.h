// LinearChainCRF (op type 114): the best tag sequence of per-step tag scores [S, T, 1, 1] under a
// T x T transition matrix (weights[0]) and, with the start/end flag, start and end scores (weights[1]
// and weights[2]). The output holds S int32 tag ids. Both tensors are read in the net's layout, so in
// NC4HW4 a step's scores and its tag id start a new channel block.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class LinearChainCRFCPU : public ClassicOperator {
 public:
  LinearChainCRFCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                    std::vector<Tensor*>& weights, const lite::LinearChainCRFParam& param, Runtime* runtime);

  // Output [S, 1, 1, 1]: count S, or 4 S in NC4HW4. -1 (logged) for no step or tags that the
  // transitions do not cover.
  int resize() override;

 protected:
  bool has_start_end_ = false;
  bool second_flag_ = false;  // stored by the format; no kernel reads it
  int seq_len_ = 0;           // S
  int num_tags_ = 0;          // T
  int decode_len_ = 0;
  const float* transitions_ = nullptr;
  const float* start_ = nullptr;
  const float* end_ = nullptr;
};

class LinearChainCRFCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
