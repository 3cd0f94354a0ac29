/*
 * Instance normalization over NC4HW4 data, one pass per image and channel block. The mean comes
 * from a first sweep, the variance from a second sweep about that mean, and then a per-lane affine
 * map with gain and bias is applied. ReLU is fused into the store, and other activation codes run
 * afterwards over the whole output.
 */
#include "inference/runtime/cpu/arm/fp32/instancenorm_cpu_fp32.h"

#include <arm_neon.h>

#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

InstanceNormCPUFP32::InstanceNormCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                         std::vector<Tensor*>& weights, const lite::InstanceNormParam& param,
                                         Runtime* runtime)
    : InstanceNormCPU(inputs, outputs, weights, param, runtime) {
  valid_ = valid_ && fusedActivationComputes(activation_);
}

int InstanceNormCPUFP32::forward() {
  // Channels round up to whole blocks. For example, 6 channels give 2 blocks.
  const int n = std::abs(top_->dim(0)), blocks = (top_->dim(1) + 3) / 4;
  const int64_t plane = static_cast<int64_t>(top_->dim(2)) * top_->dim(3);
  const int64_t count = top_->count_;
  auto* y = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* x = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  const float* gain = floatTensorData("InstanceNormCPUFP32", gain_, blocks * 4, "forward");
  const float* bias = floatTensorData("InstanceNormCPUFP32", bias_, blocks * 4, "forward");
  if (y == nullptr || x == nullptr || gain == nullptr || bias == nullptr) return -1;
  const float32x4_t inv = vdupq_n_f32(1.0f / static_cast<float>(plane));
  const float32x4_t eps = vdupq_n_f32(epsilon_);
  // b counts image-major over images times blocks, so b % blocks gives the channel block for gain
  // and bias.
  for (int64_t b = 0; b < static_cast<int64_t>(n) * blocks; ++b) {
    const float* in = x + b * plane * 4;
    float* out = y + b * plane * 4;
    float32x4_t sum = vdupq_n_f32(0.0f);
    for (int64_t p = 0; p < plane; ++p) sum = vaddq_f32(sum, vld1q_f32(in + p * 4));
    const float32x4_t mean = vmulq_f32(sum, inv);
    float32x4_t squares = vdupq_n_f32(0.0f);
    // The variance uses a second sweep of squared deviations from the mean, not the sum of squares
    // minus the squared mean.
    for (int64_t p = 0; p < plane; ++p) {
      const float32x4_t d = vsubq_f32(vld1q_f32(in + p * 4), mean);
      squares = vaddq_f32(squares, vmulq_f32(d, d));
    }
    // The hardware estimate alone (about 8 bits), without a refinement step.
    const float32x4_t r = vrsqrteq_f32(vaddq_f32(vmulq_f32(squares, inv), eps));
    const int64_t cb = b % blocks;
    const float32x4_t scale = vmulq_f32(r, vld1q_f32(gain + cb * 4));
    // This folds the normalization into y = scale * x + shift, with scale = gain * r and shift =
    // bias - mean * scale. For example, mean 2, r 0.5, gain 1 and bias 0 map x = 4 to 1.
    const float32x4_t shift = vsubq_f32(vld1q_f32(bias + cb * 4), vmulq_f32(mean, scale));
    for (int64_t p = 0; p < plane; ++p) {
      float32x4_t v = vaddq_f32(vmulq_f32(scale, vld1q_f32(in + p * 4)), shift);
      if (activation_ == 1) v = vmaxq_f32(v, vdupq_n_f32(0.0f));
      vst1q_f32(out + p * 4, v);
    }
  }
  // Other activation codes run in place over every element, padding lanes included.
  if (activation_ != 1) doActivation(activation_, y, y, count);
  return 0;
}

}  // namespace nolkllm
