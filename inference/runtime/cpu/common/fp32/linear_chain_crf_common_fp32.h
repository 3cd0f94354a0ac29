// The fp32 leaf of LinearChainCRF: scalar Viterbi decoding over scratch tables of the net's shared
// intermediate buffer (S x T int32 back-pointers, then S x T float path scores).
#pragma once

#include "inference/runtime/cpu/op/linear_chain_crf_cpu.h"

namespace nolkllm {

class LinearChainCRFCommFP32 : public LinearChainCRFCPU {
 public:
  // Without an intermediate buffer the operator is still built; its resize then fails with -4.
  LinearChainCRFCommFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                         std::vector<Tensor*>& weights, const lite::LinearChainCRFParam& param, Runtime* runtime);

  // The family's resize, then the scratch plan for the current shape: -4 without a buffer.
  int resize() override;
  // Start and end scores are added into the path scores, so the emissions are never changed and a
  // second forward over the same input decodes the same tags.
  int forward() override;

 private:
  void* path_buffer_ = nullptr;
};

}  // namespace nolkllm
