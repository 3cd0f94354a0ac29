/*
 * Builds and sizes the Pad operator. The creator builds the fp32 leaf. The constructor copies the
 * pads and both modes, and marks the operator invalid when fewer than six pads arrive. resize adds
 * the top and bottom pads to the height and the left and right pads to the width. It refuses an
 * empty input plane, a result beyond int32, and a reflection that has no row or column to mirror.
 */
#include "inference/runtime/cpu/op/pad_cpu.h"

#include <cstdint>

#include "inference/runtime/cpu/arm/fp32/pad_cpu_fp32.h"

namespace nolkllm {

namespace {
constexpr const char* kPadFile = "inference/runtime/cpu/op/pad_cpu";
}

Operator* PadCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::PadParam, PadCPUFP32, void, void>(kPadFile, "PadCPUCreator", inputs, outputs, weights,
                                                                   layer, runtime);
}

PadCPU::PadCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               const lite::PadParam& param, Runtime* runtime)
    : ClassicOperator("PadCPU", inputs, outputs, weights, runtime),
      pad_mode_(param.param_1()),
      mirror_mode_(param.param_2()) {
  // A missing pads vector leaves paddings empty, and the size check below then refuses it.
  if (param.pads() != nullptr) paddings.assign(param.pads()->begin(), param.pads()->end());
  if (paddings.size() < 6) {
    NOLK_LOGE("PadCPU: invalid parameters: pads has %d entries, 6 needed.", static_cast<int>(paddings.size()));
    valid_ = false;
  }
}

int PadCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  const int top = paddings[2], right = paddings[3], bottom = paddings[4], left = paddings[5];
  // Summing in 64 bits lets an oversized plane be caught before the cast to int. For example,
  // height 10 with top 2 and bottom 3 gives 15.
  const int64_t H = static_cast<int64_t>(in[2]) + top + bottom, W = static_cast<int64_t>(in[3]) + left + right;
  if (in[2] < 1 || in[3] < 1 || H > INT32_MAX || W > INT32_MAX) {
    NOLK_LOGE("PadCPU: pads %d %d %d %d on %dx%d give no valid output.", top, right, bottom, left, in[2], in[3]);
    return -1;
  }
  // A reflection needs each pad shorter than the axis it mirrors. A height of 4 allows a top pad
  // of 3 but refuses 4.
  if (reflects() && (top >= in[2] || bottom >= in[2] || left >= in[3] || right >= in[3])) {
    NOLK_LOGE("PadCPU: reflection pads %d %d %d %d are not narrower than the input %dx%d.", top, right, bottom, left,
              in[2], in[3]);
    return -1;
  }
  return setOutputShape(top_, {in[0], in[1], static_cast<int>(H), static_cast<int>(W)});
}

}  // namespace nolkllm
