// Fixed-point set-up of the 8-bit operators: the rule that turns a real scale ratio into a Q31 multiplier
// and a power-of-two exponent, and the records the creators fill once, from the scales and zero points
// their feature maps and weights have at creation. The leaves own the records; the kernels only read them.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace nolkllm {

// real ~ multiplier * 2^(exponent - 31), with 2^30 <= |multiplier| < 2^31 (or both 0).
struct QuantizedMultiplier {
  int32_t multiplier = 0;
  int32_t exponent = 0;
};

// Splits real = m * 2^e (0.5 <= |m| < 1) and rounds m * 2^31 to nearest, halves away from zero; a
// mantissa that rounds to 2^31 becomes 2^30 with e + 1, and e below -31 gives (0, 0). 0 and
// non-finite values give (0, 0).
QuantizedMultiplier quantizeMultiplier(double real);

// Whether a zero point is a value of the 8-bit element type T (int8_t or uint8_t).
template <class T>
inline bool zeroPointFits(int32_t zero_point) {
  return zero_point >= std::numeric_limits<T>::min() && zero_point <= std::numeric_limits<T>::max();
}

struct IoQuantParams {
  float input_scale = 0.0f;
  int32_t input_zero_point = 0;
  float output_scale = 0.0f;
  int32_t output_zero_point = 0;
};

// int8 convolution and depthwise: one multiplier and right shift per output channel.
struct RequantParams {
  float input_scale = 0.0f;
  int32_t input_zero_point = 0;
  float output_scale = 0.0f;
  int32_t output_zero_point = 0;
  std::vector<int> multipliers;
  std::vector<int> shifts;
};

// uint8 convolution and depthwise: one multiplier and right shift for the whole tensor.
struct TensorRequantParams {
  float input_scale = 0.0f;
  int32_t input_zero_point = 0;
  int32_t reserved[2] = {0, 0};
  float weight_scale = 0.0f;
  int32_t weight_zero_point = 0;
  float output_scale = 0.0f;
  int32_t output_zero_point = 0;
  int32_t multiplier = 0;
  int32_t shift = 0;
};
using UInt8RequantParams = TensorRequantParams;

// 8-bit Add: the kernels shift both inputs left by 20 bits, rescale each by its pair, add, and rescale
// the sum by the output pair. Shifts are right shifts.
struct AddQuantParams {
  int32_t input1_multiplier = 0;
  int32_t input1_shift = 0;
  int32_t input2_multiplier = 0;
  int32_t input2_shift = 0;
  int32_t output_multiplier = 0;
  int32_t output_shift = 0;
  int32_t input1_zero_point = 0;
  float input1_scale = 0.0f;
  int32_t input2_zero_point = 0;
  float input2_scale = 0.0f;
  int32_t output_zero_point = 0;
  float output_scale = 0.0f;
};

struct SoftmaxQuantParams {
  float input_scale = 0.0f;
  int32_t input_zero_point = 0;
  int32_t multiplier = 0;
  int32_t left_shift = 0;
  int32_t diff_min = 0;
};

// uint8 Activation, sigmoid (code 5).
struct SigmoidQuantParams {
  IoQuantParams io;
  int32_t multiplier = 0;
  int32_t left_shift = 0;
  int32_t input_radius = 0;
};

// uint8 Activation, ReLU (code 1).
struct ReluQuantParams {
  IoQuantParams io;
  int32_t reserved[4] = {0, 0, 0, 0};
  int32_t multiplier = 0;
  int32_t left_shift = 0;
};

// Each function below fills the multipliers and shifts of a record whose scales are set, and returns
// false (with an error line) when a scale it uses is negative or not finite, or a scale it divides by is
// 0: such a record would rescale by a meaningless factor, so the creator refuses the operator.

// Per tensor: input scale * weight scale (in float) / output scale (in double). A ratio of 1 or more is
// logged as invalid and kept, with a negative (left) shift.
bool getConvDealedQuantizeParams(TensorRequantParams& params);
// Per output channel, from weight_scales[0 .. channels); with round_to_8 both vectors hold whole blocks
// of 8 entries, the padding entries 0.
bool getConvDealedQuantizeParams(RequantParams& params, const float* weight_scales, int channels,
                                 bool round_to_8);
bool getAddQuantizeParams(AddQuantParams& params);
// From the input scale: multiplier, left shift and the smallest difference to the row maximum that
// still counts.
bool getSoftmaxQuantizeParams(SoftmaxQuantParams& params);
// From the input scale: multiplier, left shift and the input radius beyond which the output saturates.
bool getSigmoidQuantizeParams(SigmoidQuantParams& params);
// From input scale / output scale: multiplier and left shift.
bool getReluQuantizeParams(ReluQuantParams& params);

}  // namespace nolkllm
