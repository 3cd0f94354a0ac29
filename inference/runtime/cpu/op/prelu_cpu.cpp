/*
 * Builds and sizes the PReLU operator. The creator builds the fp32 leaf. The constructor takes the
 * slope weight. resize checks the layout, expands the slopes into slopes_ with one entry per
 * channel slot of the layout, and gives the output the input's dims.
 */
#include "inference/runtime/cpu/op/prelu_cpu.h"

#include "inference/runtime/cpu/arm/fp32/prelu_cpu_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

Operator* PreluCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                  std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<void, PreluCPUFP32, void, void>("inference/runtime/cpu/op/prelu_cpu", "PreluCPUCreator",
                                                           inputs, outputs, weights, layer, runtime);
}

PreluCPU::PreluCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, Runtime* runtime)
    : ClassicOperator("PreluCPU", inputs, outputs, weights, runtime) {
  // Without a slope weight the operator is marked invalid and slope_ stays null.
  if (!hasWeights("PreluCPU", weights, 1)) {
    valid_ = false;
    return;
  }
  slope_ = weights[0];
}

int PreluCPU::resize() {
  const std::vector<int> dims = nchw(bottom_);
  if (checkPlainOrNC4HW4("PreluCPU", data_format_) != 0) return -2;
  // A one-element weight counts as shared and skips the per-channel check.
  const bool shared = elementCount(slope_->dims_) == 1;
  const int64_t count = perChannelCount(dims[1], data_format_);
  if (!shared && checkPerChannel("PreluCPU", slope_, dims[1], data_format_) != 0) return -2;
  const float* slopes = floatTensorData("PreluCPU", slope_, shared ? 1 : count, "resize");
  // A negative count, or slope data that cannot be read, returns -2 before slopes_ is rebuilt, so
  // it keeps its earlier contents.
  if (slopes == nullptr || count < 0) return -2;
  if (shared) {
    // A shared slope is copied into every slot; with a count of 8, slopes_ holds eight equal
    // values.
    slopes_.assign(static_cast<size_t>(count), slopes[0]);
  } else {
    slopes_.assign(slopes, slopes + count);
  }
  return setOutputShape(top_, dims);
}

}  // namespace nolkllm
