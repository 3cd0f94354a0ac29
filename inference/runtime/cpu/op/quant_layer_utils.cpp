/*
 * Turns float quantization scales into the integer multipliers and shifts that 8-bit kernels use.
 * quantizeMultiplier splits a real ratio into a 31-bit fixed-point mantissa and a power of two.
 * Each get routine checks its scales, forms the ratio its layer needs and stores the pair in the
 * caller's record. A routine logs and returns false for a negative or non-finite scale, or a zero
 * scale where it divides. The convolution routines also refuse a ratio that overflowed.
 */
#include "inference/runtime/cpu/op/quant_layer_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "inference/core/nolk_log.h"

namespace nolkllm {

namespace {

constexpr double kTwo31 = 2147483648.0;

// Zero is accepted where a scale only multiplies; a divisor must be strictly positive.
bool usableScale(float s) { return std::isfinite(s) && s >= 0.0f; }
bool usableDivisor(float s) { return std::isfinite(s) && s > 0.0f; }

// The exponent-derived bounds of the softmax and sigmoid records exceed int32 for tiny scales; they
// saturate instead of overflowing the conversion.
int32_t saturatingInt32(double v) {
  // A bound of 3e9 clamps to 2147483647, and -3e9 clamps to the int32 minimum.
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Multiplier and right shift of a convolution ratio; a ratio of 1 or more is logged and kept. A ratio
// whose float product of scales overflowed to infinity is refused.
bool convPair(double real, int32_t& multiplier, int32_t& shift) {
  if (!std::isfinite(real)) {
    NOLK_LOGE_F("getConvDealedQuantizeParams", "scale ratio overflows");
    return false;
  }
  const QuantizedMultiplier q = quantizeMultiplier(real);
  multiplier = q.multiplier;
  // Since real = multiplier / 2^31 * 2^exponent, negating the exponent gives a right shift. A
  // ratio of 0.25 has mantissa 0.5 and exponent -1, so the multiplier is 2^30 and the shift 1.
  shift = -q.exponent;
  // A ratio of 1 or more gives a shift of 0 or less, which is still stored and returned as
  // success.
  if (real >= 1.0) {
    NOLK_LOGE_F("getConvDealedQuantizeParams", "invalid real s1*s2/s3:%lf,  leftshift:%d ", real, shift);
  }
  return true;
}

double convRatio(float input_scale, float weight_scale, float output_scale) {
  // The two scales are multiplied in float before widening, so their product can overflow to
  // infinity, which convPair then refuses.
  return static_cast<double>(input_scale * weight_scale) / static_cast<double>(output_scale);
}

}  // namespace

QuantizedMultiplier quantizeMultiplier(double real) {
  // A zero or non-finite ratio returns a default-constructed pair.
  if (real == 0.0 || !std::isfinite(real)) return {};
  int exponent = 0;
  const double mantissa = std::frexp(real, &exponent);
  // |mantissa| * 2^31 is exact and at most 2^31, so the rounded value fits 64 bits.
  int64_t q = static_cast<int64_t>(std::round(mantissa * kTwo31));
  // Rounding can carry a mantissa just below 1 up to exactly 2^31, which does not fit int32. It is
  // halved to 2^30 and the exponent is raised by one, which keeps the same value.
  if (q == (int64_t{1} << 31)) {
    q = int64_t{1} << 30;
    ++exponent;
  }
  // Ratios too small for a shift of 31 or less return the default pair.
  if (exponent < -31) return {};
  return {static_cast<int32_t>(q), exponent};
}

bool getConvDealedQuantizeParams(TensorRequantParams& params) {
  if (!usableScale(params.input_scale) || !usableScale(params.weight_scale) ||
      !usableDivisor(params.output_scale)) {
    NOLK_LOGE_F("getConvDealedQuantizeParams", "unusable scales s1:%f s2:%f s3:%f", params.input_scale,
                params.weight_scale, params.output_scale);
    return false;
  }
  return convPair(convRatio(params.input_scale, params.weight_scale, params.output_scale), params.multiplier,
                  params.shift);
}

bool getConvDealedQuantizeParams(RequantParams& params, const float* weight_scales, int channels,
                                 bool round_to_8) {
  // Zero channels with null weight_scales pass, and leave both arrays empty.
  if (channels < 0 || (channels > 0 && weight_scales == nullptr) || !usableScale(params.input_scale) ||
      !usableDivisor(params.output_scale)) {
    NOLK_LOGE_F("getConvDealedQuantizeParams", "unusable scales s1:%f s3:%f for %d channels", params.input_scale,
                params.output_scale, channels);
    return false;
  }
  for (int c = 0; c < channels; ++c) {
    if (!usableScale(weight_scales[c])) {
      NOLK_LOGE_F("getConvDealedQuantizeParams", "unusable weight scale %f of channel %d", weight_scales[c], c);
      return false;
    }
  }
  // round_to_8 pads both arrays to a multiple of 8 with zero entries. For example, 13 channels
  // give 16 entries, the last three left at 0.
  const int entries = round_to_8 ? (channels + 7) / 8 * 8 : channels;
  params.multipliers.assign(entries, 0);
  params.shifts.assign(entries, 0);
  for (int c = 0; c < channels; ++c) {
    if (!convPair(convRatio(params.input_scale, weight_scales[c], params.output_scale), params.multipliers[c],
                  params.shifts[c])) {
      return false;
    }
  }
  return true;
}

bool getAddQuantizeParams(AddQuantParams& params) {
  // d is twice the larger input scale, so both input ratios are at most 0.5. Scales 0.02 and 0.01
  // give d = 0.04, ratios 0.5 and 0.25, and shifts 0 and 1.
  const float d = 2.0f * std::max(params.input1_scale, params.input2_scale);
  if (!usableScale(params.input1_scale) || !usableScale(params.input2_scale) || !usableDivisor(d) ||
      !usableDivisor(params.output_scale * 1048576.0f)) {
    NOLK_LOGE_F("getAddQuantizeParams", "unusable scales s1:%f s2:%f s3:%f", params.input1_scale,
                params.input2_scale, params.output_scale);
    return false;
  }
  // Ratios of finite floats are finite doubles.
  const QuantizedMultiplier in1 = quantizeMultiplier(static_cast<double>(params.input1_scale) / d);
  const QuantizedMultiplier in2 = quantizeMultiplier(static_cast<double>(params.input2_scale) / d);
  const QuantizedMultiplier out =
      quantizeMultiplier(static_cast<double>(d) / static_cast<double>(params.output_scale * 1048576.0f));
  params.input1_multiplier = in1.multiplier;
  params.input1_shift = -in1.exponent;
  params.input2_multiplier = in2.multiplier;
  params.input2_shift = -in2.exponent;
  params.output_multiplier = out.multiplier;
  params.output_shift = -out.exponent;
  return true;
}

bool getSoftmaxQuantizeParams(SoftmaxQuantParams& params) {
  if (!usableScale(params.input_scale)) {
    NOLK_LOGE_F("getSoftmaxQuantizeParams", "unusable input scale %f", params.input_scale);
    return false;
  }
  // The input scale is raised by 2^26 and capped at the int32 maximum before quantizing. The
  // exponent is kept as a left shift.
  const double x = std::min(static_cast<double>(params.input_scale) * 67108864.0, 2147483647.0);
  const QuantizedMultiplier q = quantizeMultiplier(x);
  params.multiplier = q.multiplier;
  params.left_shift = q.exponent;
  // -floor(31 * 2^26 / 2^e)
  params.diff_min = saturatingInt32(-std::floor(std::ldexp(2080374784.0, -q.exponent)));
  return true;
}

bool getSigmoidQuantizeParams(SigmoidQuantParams& params) {
  if (!usableScale(params.io.input_scale)) {
    NOLK_LOGE_F("getSigmoidQuantizeParams", "unusable input scale %f", params.io.input_scale);
    return false;
  }
  // The input scale is raised by 2^27, and the exponent is kept as a left shift.
  const QuantizedMultiplier q = quantizeMultiplier(static_cast<double>(params.io.input_scale) * 134217728.0);
  params.multiplier = q.multiplier;
  params.left_shift = q.exponent;
  // floor(15 * 2^27 / 2^e)
  params.input_radius = saturatingInt32(std::floor(std::ldexp(2013265920.0, -q.exponent)));
  return true;
}

bool getReluQuantizeParams(ReluQuantParams& params) {
  if (!usableScale(params.io.input_scale) || !usableDivisor(params.io.output_scale)) {
    NOLK_LOGE_F("getReluQuantizeParams", "unusable scales s1:%f s3:%f", params.io.input_scale,
                params.io.output_scale);
    return false;
  }
  // Equal input and output scales give a ratio of 1, which yields multiplier 2^30 and left shift
  // 1.
  const QuantizedMultiplier q =
      quantizeMultiplier(static_cast<double>(params.io.input_scale) / static_cast<double>(params.io.output_scale));
  params.multiplier = q.multiplier;
  params.left_shift = q.exponent;
  return true;
}

}  // namespace nolkllm
