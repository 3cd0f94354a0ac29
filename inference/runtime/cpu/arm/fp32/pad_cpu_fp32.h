// The fp32 leaf of Pad on NC4HW4 (or NCHW) data.
#pragma once

#include "inference/runtime/cpu/op/pad_cpu.h"

namespace nolkllm {

class PadCPUFP32 : public PadCPU {
 public:
  using PadCPU::PadCPU;
  // Clears the whole output, then places the input at (top, left); reflection also mirrors the rows
  // and columns about the border without repeating it. Pad mode 1 with another mirror mode leaves an
  // NC4HW4 output all zero and zero-pads NCHW data.
  int forward() override;
};

}  // namespace nolkllm
