/*
 * Builds the Concat family. The creator picks the fp32, uint8 or int8 leaf through
 * createClassicLeaf. The constructor reads the axis and activation from the parameter table and
 * can clear valid_, which the creator checks before returning the operator. resize sums the input
 * channels for axis 3.
 */
#include "inference/runtime/cpu/op/concat_cpu.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/concat_cpu_fp32.h"
#include "inference/runtime/cpu/arm/int8/concat_cpu_int8.h"
#include "inference/runtime/cpu/arm/uint8/concat_cpu_uint8.h"

namespace nolkllm {

namespace {
constexpr const char* kConcatFile = "inference/runtime/cpu/op/concat_cpu";
}

Operator* ConcatCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::ConcatParam, ConcatCPUFP32, ConcatCPUUINT8, ConcatCPUINT8>(
      kConcatFile, "ConcatCPUCreator", inputs, outputs, weights, layer, runtime);
}

ConcatCPU::ConcatCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, const lite::ConcatParam& param, Runtime* runtime)
    : ClassicOperator("ConcatCPU", inputs, outputs, weights, runtime) {
  // resize reads dim(1) of every entry of bottoms_, so one missing input makes the operator
  // invalid and the creator drops it.
  if (valid_ && std::count(inputs.begin(), inputs.end(), nullptr) != 0) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ConcatCPU: an input of the layer is missing.", kConcatFile, "ConcatCPU");
    valid_ = false;
  }
  axis_ = param.axis();
  // An unsupported axis is only logged: the operator stays valid, and resize leaves the output's
  // declared shape alone for it.
  if (axis_ != 1 && axis_ != 3) {
    logWrite(kLogError, "_Q_NOLK-ConcatNeon", NOLK_PREFIX "concat neon only support channel dim 3 and 1, now %d",
             kConcatFile, "ConcatCPU", axis_);
  }
  const int code = param.activation();
  // Codes outside 1 to 12 become 0, so both 13 and -1 give 0.
  activation_ = code >= 1 && code <= 12 ? code : 0;
}

int ConcatCPU::resize() {
  if (axis_ != 3) return 0;
  // The inputs of a net are given one at a time, each followed by a resize: only the forward can insist
  // that every input has the first one's N, H and W.
  std::vector<int> shape = nchw(bottoms_[0]);
  // The channels are summed in 64 bits. Two inputs of 1,500,000,000 channels reach 3,000,000,000
  // and are refused instead of wrapping.
  int64_t channels = 0;
  for (FeatureMap* input : bottoms_) channels += input->dim(1);
  if (channels > INT_MAX) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ConcatCPU: %lld channels are too many.", kConcatFile, "resize",
             static_cast<long long>(channels));
    return -1;
  }
  shape[1] = static_cast<int>(channels);
  return setOutputShape(top_, shape);
}

}  // namespace nolkllm
