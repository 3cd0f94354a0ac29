/*
 * FullyConnected on NC4HW4 data, run as a 1x1 convolution per image. The constructor checks the
 * kernel and bias extents, then plans scratch. resize replans scratch after the family's resize.
 * forward fills a Conv1x1Fp32 descriptor, calls conv1x1ImageFp32 for each image, then calls
 * finishActivationFp32 once over the whole output.
 */
#include "inference/runtime/cpu/arm/fp32/fullyconnected_cpu_fp32.h"

#include <cstdlib>

#include "base/utils/layout.h"
#include "inference/runtime/cpu/arm/fp32/conv1x1_fp32.h"
#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

FullyConnectedCPUFP32::FullyConnectedCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                             std::vector<Tensor*>& weights, const lite::FullyConnectedParam& param,
                                             Runtime* runtime)
    : FullyConnectedCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_ || data_format_ != 1) return;
  const int64_t out_blocks = channelBlocks(top_->dim(1), 4);
  valid_ =
      weightData(kernel_, 16 * out_blocks * channelBlocks(kernel_->dims_[1], 4), "FullyConnectedCPUFP32") != nullptr &&
      (bias_ == nullptr || biasData(bias_, top_->dim(1), "FullyConnectedCPUFP32") != nullptr);
  if (!valid_) return;
  NOLK_LOGD("is fully_connected!");
  valid_ = planScratch() == 0;
}

int FullyConnectedCPUFP32::planScratch() {
  if (data_format_ != 1) return 0;
  scratch_size_ = conv1x1ScratchBytes(channelBlocks(bottom_->dim(1), 4),
                                      static_cast<int64_t>(bottom_->dim(2)) * bottom_->dim(3), num_of_threads_, false);
  // A zero-byte plan requests nothing and succeeds.
  return scratch_size_ == 0 ? 0 : requestScratch(&scratch_, scratch_size_);
}

int FullyConnectedCPUFP32::resize() {
  if (const int result = FullyConnectedCPU::resize(); result != 0) return result;
  return planScratch();
}

int FullyConnectedCPUFP32::forward() {
  if (data_format_ != 1) {
    NOLK_LOGE_F("forward", "FullyConnectedCPUFP32: data format %d is not computed; only NC4HW4 is.", data_format_);
    return -1;
  }
  const std::vector<int> out = nchw(top_);
  const int64_t images = std::llabs(static_cast<int64_t>(out[0]));
  const int64_t in_blocks = channelBlocks(bottom_->dim(1), 4), out_blocks = channelBlocks(out[1], 4);
  const int64_t plane = static_cast<int64_t>(out[2]) * out[3];
  const auto* src = static_cast<const float*>(blockData(bottom_, images * in_blocks * 4 * plane, 4, "forward"));
  auto* dst = static_cast<float*>(blockData(top_, images * out_blocks * 4 * plane, 4, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const float* bias = bias_ != nullptr ? static_cast<const float*>(bias_->memory_) : nullptr;
  // The weight skip is 16 floats for each kernel input block beyond the blocks the input has. For
  // example, a kernel over 12 channels (3 blocks) with an 8-channel input (2 blocks) gives 16.
  const int64_t weight_skip = 16 * (channelBlocks(kernel_->dims_[1], 4) - in_blocks);
  Conv1x1Fp32 c{in_blocks, out_blocks, plane, weight_skip, bias, selectPostOpFp32(bias != nullptr, activation_),
                nullptr,   0,           conv1x1TileActivation(activation_)};
  // Scratch is attached only when it was planned and is still held. Otherwise, the descriptor
  // keeps nullptr and 0 threads.
  if (scratch_size_ != 0 && scratchHolds(&scratch_, scratch_size_)) {
    c.scratch = static_cast<float*>(scratch_);
    c.scratch_threads = num_of_threads_;
  }
  const auto* weights = static_cast<const float*>(kernel_->memory_);
  for (int64_t n = 0; n < images; ++n) {
    // Images sit back to back, each spanning whole channel blocks over the plane.
    conv1x1ImageFp32(dst + n * out_blocks * 4 * plane, src + n * in_blocks * 4 * plane, weights, c, num_of_threads_);
  }
  // Activations that were not applied during the convolution are run over every output element,
  // padding lanes included.
  finishActivationFp32(bias != nullptr, activation_, dst, top_->count_);
  return 0;
}

}  // namespace nolkllm
