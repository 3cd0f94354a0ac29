// The fp32 leaf of BiLstm: the gate products of each step by lstmGatesGemvFp32 over the model's 4-row
// packed weights, then the nonlinearities and the cell update.
#pragma once

#include "inference/runtime/cpu/op/bilstm_cpu.h"

namespace nolkllm {

class BiLstmCPUFP32 : public BiLstmCPU {
 public:
  using BiLstmCPU::BiLstmCPU;
  // Starts from zero states every time, so sequences are independent. -1 (logged) when the input,
  // output or weights do not hold what the sizes need.
  int forward() override;
};

}  // namespace nolkllm
