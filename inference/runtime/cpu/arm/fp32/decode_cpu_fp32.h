// The fp32 leaf of Decode: centre-size decoding with scale factors 10 (centre) and 5 (size).
#pragma once

#include <vector>

#include "inference/runtime/cpu/op/decode_cpu.h"

namespace nolkllm {

class DecodeCPUFP32 : public DecodeCPU {
 public:
  // Reorders the anchor table into anchor-major order (anchor a's coordinates at 4a). An anchor tensor
  // without data, or with other than 4 coordinates per anchor, leaves the operator invalid.
  DecodeCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                Runtime* runtime);
  // 4 boxes per vector step, the 1 to 3 left over one at a time, bit for bit alike. -1 (logged) when the
  // input has more boxes than there are anchors.
  int forward() override;

 private:
  std::vector<float> anchors_;
  int64_t anchor_count_ = 0;
};

}  // namespace nolkllm
