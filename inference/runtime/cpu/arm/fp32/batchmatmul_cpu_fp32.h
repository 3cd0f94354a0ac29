// The fp32 leaf of the classic BatchMatMul: plain row-major matrices whatever the layout, on the calling
// thread. With the first input P = [_, nb, m, k] and the second Q (rows of q3 floats), matrix i of the
// output is
// - "Transpose": Q_i * P_i^T, m x m (Q_i taken as m x k);
// - "NotTranspose": Q_i * P_i, m x k (Q_i's first m rows and columns).
// Sums start at 0 and add rounded products in order. Any other type computes nothing.
#pragma once

#include "inference/runtime/cpu/op/batchmatmul_cpu.h"

namespace nolkllm {

class BatchMatMulCPUFP32 : public BatchMatMulCPU {
 public:
  using BatchMatMulCPU::BatchMatMulCPU;

  // 0; -2 (logged) when Q holds another number of matrices, Q's matrices do not have the rows and
  // columns the product reads, or the output's rows are not as wide as the product's.
  int forward() override;
};

}  // namespace nolkllm
