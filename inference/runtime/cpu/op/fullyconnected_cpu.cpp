/*
 * Builds the fully connected operator, float only. The constructor validates the activation, the
 * kernel and the optional bias, and resize keeps the input's batch, height and width while taking
 * the output channel count the model declared.
 */
#include "inference/runtime/cpu/op/fullyconnected_cpu.h"

#include "inference/runtime/cpu/arm/fp32/fullyconnected_cpu_fp32.h"

namespace nolkllm {

namespace {
constexpr const char* kFullyconnectedFile = "inference/runtime/cpu/op/fullyconnected_cpu";
}

Operator* FullyConnectedCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                           std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                           Runtime* runtime) {
  return createClassicLeaf<lite::FullyConnectedParam, FullyConnectedCPUFP32, void, void>(
      kFullyconnectedFile, "FullyConnectedCPUCreator", inputs, outputs, weights, layer, runtime);
}

FullyConnectedCPU::FullyConnectedCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::FullyConnectedParam& param,
                                     Runtime* runtime)
    : ClassicOperator("FullyConnectedCPU", inputs, outputs, weights, runtime) {
  // Codes outside 1 to 12 become 0 rather than being handed on.
  activation_ = param.activation() >= 1 && param.activation() <= 12 ? param.activation() : 0;
  use_bias_ = param.use_bias();
  NOLK_LOGD("FullyConnectedCPU: use bias = %d", use_bias_ ? 1 : 0);
  if (!valid_) return;
  // Cleared before the checks so every early return leaves the operator invalid; only passing all
  // of them sets it back to true.
  valid_ = false;
  const size_t needed = use_bias_ ? 2 : 1;
  if (weights.size() < needed || weights[0] == nullptr || (use_bias_ && weights[1] == nullptr)) {
    NOLK_LOGE_F("create", "FullyConnectedCPU needs %d weight tensors, got %d.", static_cast<int>(needed),
                static_cast<int>(weights.size()));
    return;
  }
  kernel_ = weights[0];
  if (use_bias_) bias_ = weights[1];
  const std::vector<int>& k = kernel_->dims_;
  // The kernel counts as a matrix only when its first two dims are positive and every later dim is
  // 1; e.g. [64, 128, 1, 1] passes and [64, 128, 3, 3] does not.
  bool matrix = k.size() >= 2 && k[0] > 0 && k[1] > 0;
  for (size_t i = 2; i < k.size(); ++i) matrix = matrix && k[i] == 1;
  if (!matrix || top_->dim(1) <= 0) {
    NOLK_LOGE_F("create", "FullyConnectedCPU: invalid parameters.");
    return;
  }
  valid_ = true;
}

int FullyConnectedCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  // An input with fewer channels than kernel dim 1 is accepted; only one with more is refused.
  if (in[1] > kernel_->dims_[1]) {
    NOLK_LOGE_F("resize", "FullyConnectedCPU: kernel of %d input channels for an input of %d.", kernel_->dims_[1],
                in[1]);
    return -1;
  }
  return setOutputShape(top_, {in[0], top_->dim(1), in[2], in[3]});
}

}  // namespace nolkllm
