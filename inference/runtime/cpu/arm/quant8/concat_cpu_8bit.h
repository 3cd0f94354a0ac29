// The 8-bit leaves of Concat share one forward: int8 joins channels of NC8HW8 data; uint8 also joins
// channels (axis 3) or rows (axis 1) of NCHW data. An input whose scale or zero point differs from the
// output's is rescaled byte by byte in float; an input in the output's quantisation is copied.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/op/concat_cpu.h"

namespace nolkllm {

// q of (si, zi) to the output's (so, zo): ratio = si / so, offset = -zi * ratio, both in float;
// out = clamp(round(ratio * q + offset) + zo, lo, hi), the rounding with halves away from zero.
struct ConcatRescale {
  bool copy;
  float ratio;
  float offset;
  int32_t zero_point;
  int32_t lo;
  int32_t hi;
};

template <class T>
class ConcatCPU8Bit : public ConcatCPU {
 public:
  // Invalid (logged) when a scale is not finite or negative, the output's is 0, or a zero point lies
  // outside the type.
  ConcatCPU8Bit(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                const lite::ConcatParam& param, Runtime* runtime);

  // Every image of the batch. -1 (logged) for a layout or axis the type does not join, or inputs that
  // do not fit the output; padding lanes of the output are not written.
  int forward() override;

 private:
  // Channels of inputs and output in blocks of x (8 for NC8HW8, 1 for NCHW).
  int concatChannels(T* dst, int x);
  // Rows of NCHW inputs.
  int concatRows(T* dst);
  ConcatRescale rescaleOf(const FeatureMap* input) const;
};

extern template class ConcatCPU8Bit<int8_t>;
extern template class ConcatCPU8Bit<uint8_t>;

}  // namespace nolkllm
