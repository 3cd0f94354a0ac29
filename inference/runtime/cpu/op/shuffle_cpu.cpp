/*
 * Builds and sizes the two fp32 shuffle operators; both creators pass void for the uint8 and int8
 * leaves. ChannelShuffle keeps the input's shape and only records its group count. PixelShuffle
 * checks its upscale factor at creation, and at resize trades channels for height and width. It
 * refuses a channel count not divisible by r * r and enlarged extents that overflow an int.
 */
#include "inference/runtime/cpu/op/shuffle_cpu.h"

#include <climits>
#include <cstdint>

#include "inference/runtime/cpu/arm/fp32/channelshuffle_cpu_fp32.h"
#include "inference/runtime/cpu/arm/fp32/pixelshuffle_cpu_fp32.h"

namespace nolkllm {

namespace {
constexpr const char* kShuffleFile = "inference/runtime/cpu/op/shuffle_cpu";
}  // namespace

Operator* ChannelShuffleCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                           std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                           Runtime* runtime) {
  return createClassicLeaf<lite::ChannelShuffleParam, ChannelShuffleCPUFP32, void, void>(
      kShuffleFile, "ChannelShuffleCPUCreator", inputs, outputs, weights, layer, runtime);
}

Operator* PixelShuffleCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                         std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                         Runtime* runtime) {
  return createClassicLeaf<lite::PixelShuffleParam, PixelShuffleCPUFP32, void, void>(
      kShuffleFile, "PixelShuffleCPUCreator", inputs, outputs, weights, layer, runtime);
}

ChannelShuffleCPU::ChannelShuffleCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::ChannelShuffleParam& param,
                                     Runtime* runtime)
    : ClassicOperator("ChannelShuffleCPU", inputs, outputs, weights, runtime) {
  // Stored without a check here.
  groups_ = param.groups();
  NOLK_LOGD("ChannelShuffleCPU groups_: %d.", groups_);
}

// Shuffling reorders channels only, so the dims are the input's.
int ChannelShuffleCPU::resize() { return setOutputShape(top_, nchw(bottom_)); }

PixelShuffleCPU::PixelShuffleCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, const lite::PixelShuffleParam& param,
                                 Runtime* runtime)
    : ClassicOperator("PixelShuffleCPU", inputs, outputs, weights, runtime) {
  upscale_factor_ = param.upscale_factor();
  // Only a valid operator is checked; an r of 0 would make the modulo in outputShape divide by
  // zero.
  if (valid_ && upscale_factor_ < 1) {
    NOLK_LOGE_F("create", "PixelShuffleCPU: invalid parameters, upscale factor %d.", upscale_factor_);
    valid_ = false;
  }
}

std::vector<int> PixelShuffleCPU::outputShape(const std::vector<int>& in) const {
  // r is held in 64 bits so the products below are compared with INT_MAX without wrapping. Input
  // [1, 12, 5, 5] with r = 2 gives [1, 3, 10, 10]; with r = 3, 12 % 9 = 3 and the shape is
  // refused.
  const int64_t r = upscale_factor_;
  if (in[1] % (r * r) != 0 || in[2] * r > INT_MAX || in[3] * r > INT_MAX) return {};
  return {in[0], static_cast<int>(in[1] / (r * r)), static_cast<int>(in[2] * r), static_cast<int>(in[3] * r)};
}

int PixelShuffleCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty()) {
    NOLK_LOGE_F("resize", "PixelShuffleCPU resize: input [%d, %d, %d, %d] does not fit upscale factor %d.", in[0],
                in[1], in[2], in[3], upscale_factor_);
    return -1;
  }
  // Reached only when outputShape found a valid shape.
  return setOutputShape(top_, out);
}

}  // namespace nolkllm
