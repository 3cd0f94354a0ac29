/*
 * Runs the bias-plus-activation steps. One templated loop walks each channel block's pixels, adds
 * that block's four bias lanes and passes the result through a lane operator. selectPostOpFp32
 * picks the kernel for a given bias and activation code. finishActivationFp32 then applies
 * doActivation over the tensor only where that kernel did not already fuse it, so both must be
 * called with the same has_bias and activation.
 */
#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

#include <arm_neon.h>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/arm/fp32/activation_lanes_fp32.h"

namespace nolkllm {

namespace {

// These are exactly the codes selectPostOpFp32 has fused kernels for; if the two lists drift
// apart, an activation is skipped or applied twice.
bool fusable(int activation) { return activation == 1 || activation == 2 || activation == 7 || activation == 8; }

// 4 pixels per step while at least 4 remain, then one at a time; `op` maps x + bias of one pixel.
template <class Op>
void postOp(float* data, const float* bias, size_t planeSize, size_t channelBlocks, Op op) {
  for (size_t b = 0; b < channelBlocks; ++b) {
    const float32x4_t lanes = vld1q_f32(bias + 4 * b);
    // Block b's pixels are contiguous: planeSize groups of 4 floats starting at 4 * b * planeSize.
    float* p = data + 4 * b * planeSize;
    size_t i = 0;
    // The loop is unrolled by four pixels (16 floats); for example, planeSize 10 runs two unrolled
    // steps and then two single pixels.
    for (; i + 4 <= planeSize; i += 4, p += 16) {
      vst1q_f32(p, op(vaddq_f32(vld1q_f32(p), lanes)));
      vst1q_f32(p + 4, op(vaddq_f32(vld1q_f32(p + 4), lanes)));
      vst1q_f32(p + 8, op(vaddq_f32(vld1q_f32(p + 8), lanes)));
      vst1q_f32(p + 12, op(vaddq_f32(vld1q_f32(p + 12), lanes)));
    }
    for (; i < planeSize; ++i, p += 4) vst1q_f32(p, op(vaddq_f32(vld1q_f32(p), lanes)));
  }
}


}  // namespace

void addBiasFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks) {
  postOp(data, bias, planeSize, channelBlocks, [](float32x4_t t) { return t; });
}

void addBiasReluFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks) {
  postOp(data, bias, planeSize, channelBlocks, reluLanes);
}

void addBiasRelu6Fp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks) {
  postOp(data, bias, planeSize, channelBlocks, relu6Lanes);
}

void addBiasHardSwishFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks) {
  postOp(data, bias, planeSize, channelBlocks, [](float32x4_t t) { return vmulq_f32(hardSigmoidLanes(t), t); });
}

void addBiasHardSigmoidFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks) {
  postOp(data, bias, planeSize, channelBlocks, hardSigmoidLanes);
}

void noBiasFp32ForNC4HW4(float*, const float*, size_t, size_t) {}

PostOpFp32 selectPostOpFp32(bool has_bias, int activation) {
  // Without a bias nothing happens here, and finishActivationFp32 applies the activation on its
  // own.
  if (!has_bias) return noBiasFp32ForNC4HW4;
  switch (activation) {
    case 1:
      return addBiasReluFp32ForNC4HW4;
    case 2:
      return addBiasRelu6Fp32ForNC4HW4;
    case 7:
      return addBiasHardSwishFp32ForNC4HW4;
    case 8:
      return addBiasHardSigmoidFp32ForNC4HW4;
    default:
      return addBiasFp32ForNC4HW4;
  }
}

void finishActivationFp32(bool has_bias, int activation, float* data, int64_t count) {
  // Example: with a bias, code 1 was fused and is skipped here, while code 3 got the plain bias
  // kernel and is activated here.
  if (!has_bias || !fusable(activation)) doActivation(activation, data, data, count);
}

}  // namespace nolkllm
