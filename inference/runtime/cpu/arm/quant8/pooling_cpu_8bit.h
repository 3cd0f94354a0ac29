// The 8-bit leaves of Pooling share one forward: the maximum or the rounded average of each window,
// with the output in the input's quantisation (the output's own scale and zero point are not read).
// `pooling_type` 0 is the average and any other value the maximum; taps in the padding do not count.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/op/pooling_cpu.h"

namespace nolkllm {

template <class T>
class PoolingCPU8Bit : public PoolingCPU {
 public:
  using PoolingCPU::PoolingCPU;

  // NC8HW8: every image and channel block, split over the threads, 8 channels per vector; NCHW: scalar
  // on the calling thread. Averages are floor((sum + count / 2) / count) over the taps inside the
  // input, exact for every window size; an empty window gives 0 (average) or the type's lowest code
  // (maximum). -2 (logged) for another layout, -1 (logged) for buffers smaller than the shapes.
  int forward() override;
};

extern template class PoolingCPU8Bit<int8_t>;
extern template class PoolingCPU8Bit<uint8_t>;

}  // namespace nolkllm
