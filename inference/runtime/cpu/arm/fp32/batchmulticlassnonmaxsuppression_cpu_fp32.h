// The fp32 leaf of BatchMultiClassNonMaxSuppression: best non-background class per candidate (at most
// 1917 candidates), scores of at least 1e-8 ordered best first, boxes clipped to the unit square,
// greedy suppression across classes at IoU > 0.6, at most 100 detections.
#pragma once

#include "inference/runtime/cpu/op/batchmulticlassnonmaxsuppression_cpu.h"

namespace nolkllm {

class BatchMultiClassNonMaxSuppressionCPUFP32 : public BatchMultiClassNonMaxSuppressionCPU {
 public:
  using BatchMultiClassNonMaxSuppressionCPU::BatchMultiClassNonMaxSuppressionCPU;
  // -2 for outputs of the wrong shape, -1 for another layout than NC4HW4 or inputs without their data.
  // Inputs with fewer than 1917 boxes or scores give fewer candidates; the inputs are never changed
  // (the boxes are clipped in a copy). Empty slots are zero and the count output is always 100.
  int forward() override;
};

}  // namespace nolkllm
