/*
 * Sets up the depthwise convolution operator, with the creator choosing a float, uint8 or int8
 * leaf. resize checks the kernel's channel count against the input before the shared convolution
 * resize. The 8-bit helpers gather shapes and buffers for the quantised kernels. resize8Bit has to
 * run before forward8Bit, because it reserves the per-thread scratch that forward8Bit hands on
 * only when scratchHolds accepts the reserved block.
 */
#include "inference/runtime/cpu/op/depthwise_cpu.h"

#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/depthwise_cpu_fp32.h"
#include "inference/runtime/cpu/arm/int8/depthwise_cpu_int8.h"
#include "inference/runtime/cpu/arm/uint8/depthwise_cpu_uint8.h"

namespace nolkllm {

namespace {
constexpr const char* kDepthwiseFile = "inference/runtime/cpu/op/depthwise_cpu";
}

Operator* DepthwiseCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::DepthwiseParam, DepthwiseCPUFP32, DepthwiseCPUUINT8, DepthwiseCPUINT8>(
      kDepthwiseFile, "DepthwiseCPUCreator", inputs, outputs, weights, layer, runtime);
}

DepthwiseCPU::DepthwiseCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, const lite::DepthwiseParam& param, Runtime* runtime)
    : ConvolutionCPU("DepthwiseCPU", inputs, outputs, weights, readParams(param, param.padding_method() == 0),
                     runtime) {}

int DepthwiseCPU::resize() {
  // Kernel dim 1 is both the required input channel count and the output channel count, so a
  // mismatched input is refused before any shape is set.
  const int channels = kernel_->dims_[1];
  if (bottom_->dim(1) != channels) {
    NOLK_LOGE_F("resize", "DepthwiseCPU: kernel of %d channels for an input of %d.", channels, bottom_->dim(1));
    return -1;
  }
  return resizeConvolution(channels);
}

Depthwise8Bit DepthwiseCPU::shape8Bit() const {
  Depthwise8Bit d{};
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  // Widened before llabs, so the batch is taken as its absolute value without overflowing at
  // INT_MIN.
  d.images = std::llabs(static_cast<int64_t>(in[0]));
  d.C = in[1];
  d.H = in[2];
  d.W = in[3];
  d.Ho = out[2];
  d.Wo = out[3];
  d.kh = k[2];
  d.kw = k[3];
  d.sh = strides_[2];
  d.sw = strides_[3];
  d.dh = dilations_[2];
  d.dw = dilations_[3];
  d.pad_top = pads_[0];
  d.pad_right = pads_[1];
  d.pad_bottom = pads_[2];
  d.pad_left = pads_[3];
  // A thread count of zero or below becomes 1, so the scratch size multiplied by threads is never
  // zero or negative because of it.
  d.threads = num_of_threads_ > 0 ? num_of_threads_ : 1;
  return d;
}

int DepthwiseCPU::resize8Bit() {
  if (const int result = DepthwiseCPU::resize(); result != 0) return result;
  const Depthwise8Bit d = shape8Bit();
  // Only NC8HW8 (format 3) needs scratch, one block per thread; e.g. 2048 bytes per thread over 4
  // threads requests 8192. NCHW reserves none and returns 0 without a request.
  scratch_size_ = data_format_ == 3 ? static_cast<size_t>(depthwise8BitScratchBytes(d) * d.threads) : 0;
  return scratch_size_ == 0 ? 0 : requestScratch(&scratch_, scratch_size_);
}

bool DepthwiseCPU::forward8Bit(const char* leaf, Depthwise8Bit& d, const void** src, void** dst) const {
  if (data_format_ != 3 && data_format_ != 0) {
    NOLK_LOGE_F("forward", "%s: data format %d is not computed; only NC8HW8 and NCHW are.", leaf, data_format_);
    return false;
  }
  d = shape8Bit();
  if (data_format_ == 3 && depthwise8BitScratchBytes(d) > 0 &&
      scratchHolds(&scratch_, static_cast<size_t>(depthwise8BitScratchBytes(d) * d.threads))) {
    d.scratch = scratch_;
  }
  // NC8HW8 pads channels to a multiple of 8, so 13 channels occupy 16 and the byte counts must use
  // 16; each element is one byte.
  const int64_t channels = data_format_ == 3 ? (d.C + 7) / 8 * 8 : d.C;
  *src = blockData(bottom_, d.images * channels * d.H * d.W, 1, "forward");
  *dst = blockData(top_, d.images * channels * d.Ho * d.Wo, 1, "forward");
  return *src != nullptr && *dst != nullptr;
}

}  // namespace nolkllm
