/*
 * Builds the Crop family, which has only an fp32 leaf. The constructor keeps parameter 0 and
 * copies the offsets of parameter 1 when present. resize gives the output the input's N, C, H and
 * W unchanged.
 */
#include "inference/runtime/cpu/op/crop_cpu.h"

#include "inference/runtime/cpu/arm/fp32/crop_cpu_fp32.h"

namespace nolkllm {

namespace {
constexpr const char* kCropFile = "inference/runtime/cpu/op/crop_cpu";
}

Operator* CropCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  // A uint8 or int8 runtime finds void and gets the unsupported-type log and null.
  return createClassicLeaf<lite::CropParam, CropCPUFP32, void, void>(kCropFile, "CropCPUCreator", inputs, outputs,
                                                                     weights, layer, runtime);
}

CropCPU::CropCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                 const lite::CropParam& param, Runtime* runtime)
    : ClassicOperator("CropCPU", inputs, outputs, weights, runtime), crop_value_(param.param_0()) {
  // An absent offsets vector leaves crop_offsets_ empty.
  if (param.param_1() != nullptr) crop_offsets_.assign(param.param_1()->begin(), param.param_1()->end());
}

int CropCPU::resize() { return setOutputShape(top_, nchw(bottom_)); }

}  // namespace nolkllm
