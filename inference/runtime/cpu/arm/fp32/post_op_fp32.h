// Bias-plus-activation steps that convolution-like fp32 leaves run in place on their NC4HW4 output:
// `channelBlocks` blocks of `planeSize` pixels (4 floats each), block b taking bias lanes 4b..4b+3.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nolkllm {

using PostOpFp32 = void (*)(float* data, const float* bias, size_t planeSize, size_t channelBlocks);

void addBiasFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks);
void addBiasReluFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks);
void addBiasRelu6Fp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks);
// (min(max(t + 3, 0), 6) / 6) * t with t = x + bias: the division comes before the multiply.
void addBiasHardSwishFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks);
void addBiasHardSigmoidFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks);
// Does nothing: the step of an operator without a bias.
void noBiasFp32ForNC4HW4(float* data, const float* bias, size_t planeSize, size_t channelBlocks);

// The step for an operator with or without a bias and its activation code: the fused kernel for codes
// 1, 2, 7 and 8 with a bias, the plain bias kernel for other codes.
PostOpFp32 selectPostOpFp32(bool has_bias, int activation);
// The whole-tensor end of a convolution-like forward: doActivation in place over `count` floats,
// always without a bias, and with a bias unless the post-op fused the activation.
void finishActivationFp32(bool has_bias, int activation, float* data, int64_t count);

}  // namespace nolkllm
