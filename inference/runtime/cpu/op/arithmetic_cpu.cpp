/*
 * Builds the arithmetic operator: a named kind applied to a feature map with scalars a and b and,
 * for some kinds, a second tensor. The constructor reads the parameters and picks that tensor: a
 * second input or the first weight for SCALE and ELTWISE kinds, the first weight for DOT and
 * OFFSET. resize checks layout and constant operands through operandDims and matchOperand, which
 * record in operand_ and operand_batched_ how s broadcasts over x.
 */
#include "inference/runtime/cpu/op/arithmetic_cpu.h"

#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/arithmetic_cpu_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

namespace {
constexpr const char* kArithmeticFile = "inference/runtime/cpu/op/arithmetic_cpu";

// Null for a layer without weights. The checks at the end of the constructor turn that into an
// invalid operator.
Tensor* firstWeight(const std::vector<Tensor*>& weights) { return weights.empty() ? nullptr : weights[0]; }
}  // namespace

Operator* ArithmeticCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                       std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                       Runtime* runtime) {
  return createClassicLeaf<lite::ArithmeticParam, ArithmeticCPUFP32, void, void>(
      kArithmeticFile, "ArithmeticCPUCreator", inputs, outputs, weights, layer, runtime);
}

ArithmeticCPU::ArithmeticCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, const lite::ArithmeticParam& param, Runtime* runtime)
    : ClassicOperator("ArithmeticCPU", inputs, outputs, weights, runtime) {
  // A missing kind becomes the empty string, which matches none of the branches below and needs no
  // tensor.
  kind_ = param.kind() != nullptr ? param.kind()->str() : "";
  a_ = param.param_1();
  b_ = param.param_2();
  param3_ = param.param_3();
  activation_ = activationCode(param.activation());
  // The base constructor may already have marked the operator invalid; nothing below is then read.
  if (!valid_) return;
  if (usesOperand()) {
    if (inputs.size() >= 2 && inputs[1] != nullptr) {
      second_ = inputs[1];
      const int64_t plane = static_cast<int64_t>(second_->dim(2)) * second_->dim(3);
      // The input that is full-sized per pixel and per channel becomes x. Example: a second input
      // [1, 16, 8, 8] has plane 64 and C 16, so it is swapped into bottom_; a second input [1, 16,
      // 1, 1] stays s.
      if (plane != 1 && second_->dim(1) != 1) std::swap(bottom_, second_);
    } else {
      constant_ = firstWeight(weights);
      NOLK_LOGD("ArithmeticCPU: eltwise add with tensor.");
    }
  } else if (kind_ == "DOT") {
    dot_ = firstWeight(weights);
  } else if (kind_ == "OFFSET") {
    constant_ = firstWeight(weights);
  }
  // OFFSET is not checked here, so it may keep a null constant_.
  if ((usesOperand() && second_ == nullptr && constant_ == nullptr) || (kind_ == "DOT" && dot_ == nullptr)) {
    NOLK_LOGE_F("ArithmeticCPU", "ArithmeticCPU: %s needs a second input or a weight tensor.", kind_.c_str());
    valid_ = false;
  }
}

// Reads constant_ only when there is no second input. Example: dims {16} give [1, 16, 1, 1]; {2,
// 3} give [2, 3, 1, 1]; more than four dims are cut to four.
std::vector<int> ArithmeticCPU::operandDims() const {
  if (second_ != nullptr) return nchw(second_);
  std::vector<int> dims = constant_->dims_;
  if (dims.size() == 1) return {1, dims[0], 1, 1};
  dims.resize(4, 1);
  return dims;
}

bool ArithmeticCPU::matchOperand(const char* func) {
  const std::vector<int> x = nchw(bottom_), s = operandDims();
  // Dims a model declares may be anything: their products in 64 bits.
  const int64_t plane = static_cast<int64_t>(x[2]) * x[3], s_plane = static_cast<int64_t>(s[2]) * s[3];
  const bool scale = kind_ == "SCALE";
  operand_ = Operand::kNone;
  // SCALE never takes the element-wise form. For the other kinds, an s of x's C, H and W is tested
  // before the broadcast forms, so [N, 1, 1, 1] against x with C 1 counts as kSame.
  if (!scale && s[1] == x[1] && s[2] == x[2] && s[3] == x[3]) {
    operand_ = Operand::kSame;
  } else if (s_plane == 1 && s[1] == x[1]) {
    operand_ = Operand::kPerChannel;
  } else if (s[1] == 1 && s_plane == plane) {
    operand_ = Operand::kPerPixel;
  } else if (scale) {
    NOLK_LOGE_F(func, "Received unsupported input dim %d from scale, got bottom plane %lld and scale plane %lld",
                s[1], static_cast<long long>(plane), static_cast<long long>(s_plane));
    return false;
  } else {
    NOLK_LOGE_F(func, "ArithmeticCPU: %s operand [%d, %d, %d, %d] does not fit input [%d, %d, %d, %d].",
                kind_.c_str(), s[0], s[1], s[2], s[3], x[0], x[1], x[2], x[3]);
    return false;
  }
  // Batch counts are compared by magnitude. Example: x N 4 with s N 1 broadcasts one image; s N 4
  // is batched; s N 2 is refused.
  const int64_t sn = std::llabs(s[0]), xn = std::llabs(x[0]);
  if (sn != xn && sn != 1) {
    NOLK_LOGE_F(func, "ArithmeticCPU: %s operand has %lld images for %lld.", kind_.c_str(),
                static_cast<long long>(sn), static_cast<long long>(xn));
    operand_ = Operand::kNone;
    return false;
  }
  operand_batched_ = sn == xn && sn != 1;
  return true;
}

int ArithmeticCPU::resize() {
  if (checkPlainOrNC4HW4("ArithmeticCPU", data_format_) != 0) return -2;
  const std::vector<int> x = nchw(bottom_);
  if (usesOperand()) {
    // A second input may still hold the shape of the previous run while the net's inputs are given one
    // at a time, each followed by a resize: the forward matches it.
    if (second_ == nullptr && !matchOperand("resize")) return -2;
  } else if (kind_ == "DOT") {
    // Example: x H 8 accepts t [1, 5, 3, 8], since t[3] equals H and t[2] is within [0, 8]. It
    // refuses t [1, 5, 9, 8] because t[2] exceeds H.
    std::vector<int> t = dot_->dims_;
    t.resize(4, 1);
    if ((t[1] != 1 && t[3] != x[2] && t[3] != 1) || t[2] < 0 || t[2] > x[2]) {
      NOLK_LOGE_F("resize", "ArithmeticCPUFP32: dot dims do not match.");
      return -2;
    }
  }
  return setOutputShape(top_, x);
}

}  // namespace nolkllm
