// The fp32 leaf of Arithmetic.
#pragma once

#include "inference/runtime/cpu/op/arithmetic_cpu.h"

namespace nolkllm {

class ArithmeticCPUFP32 : public ArithmeticCPU {
 public:
  using ArithmeticCPU::ArithmeticCPU;
  // NC4HW4: MAD x * a + b, NEG -x, SUB x - b, SUB_REVERSE b - x, MUL x * a, SCALE x * s (per channel with
  // activation 0, 1 or 7; per pixel without one), ELTWISE_MUL x * s, ELTWISE_ADD x + s, DOT and TRIL.
  // NCHW: MUL and TRIL. Any other kind, an activation SCALE cannot apply, a second input that does not
  // fit the main one, or a TRIL plane that is not square (logged at debug level only) fails with -3.
  int forward() override;

 private:
  int forwardNC4HW4(float* y, const float* x);
  int forwardNCHW(float* y, const float* x);
  // y = op(x, s) over every element of x, s read by operand_.
  template <class Op>
  int withOperand(float* y, const float* x, Op op);
  int scalePerChannel(float* y, const float* x, const float* s);
  int dot(float* y, const float* x);
  int tril(float* y, const float* x, int block);
};

}  // namespace nolkllm
