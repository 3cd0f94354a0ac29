// The fp32 leaf of Crop on NC4HW4 (or NCHW) data.
#pragma once

#include "inference/runtime/cpu/op/crop_cpu.h"

namespace nolkllm {

class CropCPUFP32 : public CropCPU {
 public:
  using CropCPU::CropCPU;
  // Equal shapes copy every image; an output that differs only by a narrower width keeps the first
  // columns of every row of every image. Any other pair logs "crop not implemented ..." and fails
  // with -1, writing nothing.
  int forward() override;
};

}  // namespace nolkllm
