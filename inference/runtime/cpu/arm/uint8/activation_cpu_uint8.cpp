/*
 * Runs a uint8 ReLU or sigmoid over a whole NCHW or NC8HW8 buffer. The constructor checks the
 * activation code and both zero points, then builds exactly one record, ReLU or sigmoid, from the
 * input and output scales and zero points. forward works out the element count for the layout,
 * fetches both buffers and hands them to relu or sigmoid, which choose the kernel by layout. The
 * NC8HW8 sigmoid works in float from the raw quantisation, while the NCHW one uses the fixed-point
 * multiplier, shift and radius in the sigmoid record.
 */
#include "inference/runtime/cpu/arm/uint8/activation_cpu_uint8.h"

#include <algorithm>
#include <cstdlib>

#include "base/utils/layout.h"
#include "inference/runtime/cpu/arm/quant8/nc8hw8.h"
#include "inference/runtime/cpu/arm/uint8/activation_uint8_kernels.h"

namespace nolkllm {

namespace {

constexpr const char* kUint8ActivationFile = "inference/runtime/cpu/arm/uint8/activation_cpu_uint8";
constexpr int kRelu = 1;
constexpr int kSigmoid = 5;
// Beyond these inputs the float sigmoid is 1, or exp(x) to float precision.
constexpr float kSigmoidUpper = 16.619047f;
constexpr float kSigmoidLower = -9.0f;

}  // namespace

ActivationCPUUINT8::ActivationCPUUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                       std::vector<Tensor*>& weights, const lite::ActivationParam& param,
                                       Runtime* runtime)
    : ActivationCPU(inputs, outputs, weights, param, runtime) {
  // A base that is already invalid stays invalid. From here the layer counts as invalid until a
  // record is built, so each early return below leaves it refused.
  if (!valid_) return;
  valid_ = false;
  const IoQuantParams io{bottom_->scale_, bottom_->zero_point_, top_->scale_, top_->zero_point_};
  if (activation_ != kRelu && activation_ != kSigmoid) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ActivationCPUUINT8: received unsupported activation.",
             kUint8ActivationFile, "ActivationCPUUINT8");
    return;
  }
  // Both zero points must fit a uint8 byte, since the kernels broadcast them into byte and 16-bit
  // lanes next to uint8 data.
  if (!zeroPointFits<uint8_t>(io.input_zero_point) || !zeroPointFits<uint8_t>(io.output_zero_point)) {
    NOLK_LOGE_F("ActivationCPUUINT8", "ActivationCPUUINT8: zero points %d, %d lie outside uint8.",
                io.input_zero_point, io.output_zero_point);
    return;
  }
  // Only the record of the chosen code is built and the other pointer stays null; relu and sigmoid
  // each dereference only their own record.
  if (activation_ == kSigmoid) {
    sigmoid_params_ = std::make_unique<SigmoidQuantParams>();
    sigmoid_params_->io = io;
    // The float path divides by the output scale.
    valid_ = getSigmoidQuantizeParams(*sigmoid_params_) && io.output_scale > 0.0f;
  } else {
    relu_params_ = std::make_unique<ReluQuantParams>();
    relu_params_->io = io;
    valid_ = getReluQuantizeParams(*relu_params_);
  }
  if (!valid_) NOLK_LOGE_F("ActivationCPUUINT8", "ActivationCPUUINT8: unusable scales for code %d.", activation_);
}

int ActivationCPUUINT8::forward() {
  NOLK_LOGD("ActivationCPU UINT8::forward\n");
  // The branches below treat 3 as NC8HW8 and 0 as NCHW.
  if (data_format_ != 0 && data_format_ != 3) {
    NOLK_LOGE_F("forward", "ActivationCPUUINT8: data format %d is not supported.", data_format_);
    return -1;
  }
  const std::vector<int> d = nchw(bottom_);
  // NC8HW8 counts the channel padding of each pixel, so the padding lanes are transformed as well.
  // The batch is taken as |N|.
  const int64_t count = data_format_ == 3 ? static_cast<int64_t>(std::abs(d[0])) * d[2] * d[3] * paddedChannels8(d[1])
                                          : static_cast<int64_t>(std::abs(d[0])) * d[1] * d[2] * d[3];
  // An empty tensor succeeds without requesting any buffer.
  if (count <= 0) return 0;
  const auto* src = static_cast<const uint8_t*>(blockData(bottom_, count, 1, "forward"));
  auto* dst = static_cast<uint8_t*>(blockData(top_, count, 1, "forward"));
  // A null pointer from blockData, which the header describes as a buffer too small, becomes -1.
  if (src == nullptr || dst == nullptr) return -1;
  return activation_ == kRelu ? relu(dst, src, static_cast<size_t>(count))
                              : sigmoid(dst, src, static_cast<size_t>(count));
}

int ActivationCPUUINT8::relu(uint8_t* dst, const uint8_t* src, size_t count) {
  const ReluQuantParams& p = *relu_params_;
  // The output zero point is the real 0: below it lie the negative values a ReLU removes.
  const ReluUInt8Kernel k{p.io.input_zero_point, p.io.output_zero_point, p.multiplier, p.left_shift,
                          p.io.output_zero_point};
  if (data_format_ == 3) {
    NOLK_LOGD("ActivationCPU UINT8 RELU NC8HW8 forward");
    // NC8HW8 runs eight NEON lanes at a time, with any leftover bytes done by the scalar kernel;
    // NCHW runs the scalar kernel over all count bytes.
    reluUInt8ForNC8HW8(dst, src, count, k, num_of_threads_);
  } else {
    NOLK_LOGD("ActivationCPU UINT8 RELU NCHW forward");
    reluUint8Ref(dst, src, count, k, num_of_threads_);
  }
  return 0;
}

int ActivationCPUUINT8::sigmoid(uint8_t* dst, const uint8_t* src, size_t count) {
  const SigmoidQuantParams& p = *sigmoid_params_;
  // The two layouts encode differently: NC8HW8 writes in the output's own scale and zero point,
  // the NCHW fixed-point path always in scale 1/256 with zero point 0.
  if (data_format_ == 3) {
    NOLK_LOGD("ActivationCPU UINT8 SIGMOID NC8HW8 forward");
    const SigmoidUInt8Float k{p.io.input_scale,      p.io.input_zero_point, p.io.output_scale,
                              p.io.output_zero_point, kSigmoidUpper,         kSigmoidLower};
    sigmoidUInt8ForNC8HW8(dst, src, count, k, num_of_threads_);
  } else {
    NOLK_LOGD("ActivationCPU UINT8 SIGMOID NCHW forward");
    // This path takes no thread count and runs on the calling thread.
    sigmoidUint8Ref(dst, src, count, p.io.input_zero_point, p.multiplier, p.left_shift, p.input_radius);
  }
  return 0;
}

}  // namespace nolkllm
