// The fp32 leaf of StackGru: one time step of every stacked layer per forward on 4-row packed weights,
// each layer as gate products (the reset gate applied inside), gate nonlinearities and the update.
#pragma once

#include "inference/runtime/cpu/op/stackgru_cpu.h"

namespace nolkllm {

class StackGruCPUFP32 : public StackGruCPU {
 public:
  using StackGruCPU::StackGruCPU;
  // Continues the state of the previous forward, on one thread: the candidate rows need the reset
  // gate of rows computed before them. -1 (logged) for a model other than pytorch, or when the input,
  // output or weights do not hold what the sizes need.
  int forward() override;
};

}  // namespace nolkllm
