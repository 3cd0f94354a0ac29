// Arithmetic (op type 14): one named operation on a feature map, with the scalars a and b, a second
// operand (a feature map or a constant tensor) or a dot tensor.
#pragma once

#include <string>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class ArithmeticCPU : public ClassicOperator {
 public:
  // How the second operand s of SCALE, ELTWISE_MUL and ELTWISE_ADD meets the main input x: element by
  // element (x's shape), one value per channel ([N, C, 1, 1]) or one value per pixel ([N, 1, H, W]);
  // s holds either x's batch count or one image that serves every image.
  enum class Operand { kNone, kSame, kPerChannel, kPerPixel };

  // Parameters: 0 the kind ("SCALE", "ELTWISE_ADD", "ELTWISE_MUL", "DOT", "OFFSET", "MAD", "NEG", "SUB",
  // "SUB_REVERSE", "MUL", "TRIL"), 1 a, 2 b, 3 an int kept as read, 4 the activation code. With two
  // inputs, SCALE and the ELTWISE kinds take as s the second input when its H x W or its C is 1, and
  // otherwise swap the two; with one input s is the first weight tensor. DOT multiplies by the first
  // weight tensor. A kind that needs a tensor the layer lacks is refused.
  ArithmeticCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                const lite::ArithmeticParam& param, Runtime* runtime);

  // The output takes the main input's shape. A layout other than NCHW or NC4HW4, and shapes the kind
  // cannot compute, are refused with -2: a constant s that is none of the forms above, a dot tensor that
  // does not fit the input. An s given as a second input, and a TRIL plane, are checked by the forward.
  int resize() override;

 protected:
  bool usesOperand() const { return kind_ == "SCALE" || kind_ == "ELTWISE_MUL" || kind_ == "ELTWISE_ADD"; }
  // The dims of s as [N, C, H, W]: a one-dimensional constant tensor holds one value per channel, one
  // of two or three dims is padded with 1 at the end.
  std::vector<int> operandDims() const;
  // Sets operand_ and operand_batched_ from the shapes of x and s; false (logged for `func`) when s is
  // none of the forms above or has a batch count other than x's or 1.
  bool matchOperand(const char* func);

  FeatureMap* second_ = nullptr;
  Tensor* constant_ = nullptr;
  Tensor* dot_ = nullptr;
  int activation_ = 0;
  float a_ = 0.0f;
  float b_ = 0.0f;
  int param3_ = 0;
  std::string kind_;
  Operand operand_ = Operand::kNone;
  bool operand_batched_ = false;  // s has one image per image of x
};

class ArithmeticCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
