/*
 * Implements the uint8 ReLU and sigmoid kernels. ReLU requantises each q - zi with a fixed
 * multiplier and shift, adds the output zero point and clamps between the lower bound and 255. It
 * runs element by element under OpenMP, or in NEON groups of eight with a scalar tail. The
 * fixed-point sigmoid saturates beyond the radius, scales q - zi, evaluates only on the
 * non-positive side and uses sigmoid(-x) = 1 - sigmoid(x). The float sigmoid evaluates directly
 * and truncates.
 */
#include "inference/runtime/cpu/arm/uint8/activation_uint8_kernels.h"

#include <arm_neon.h>

#include <algorithm>
#include <cmath>

#include "inference/runtime/cpu/arm/quant8/fixed_point.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"

namespace nolkllm {

namespace {
// Eight bytes per NEON load, one NC8HW8 pixel of one channel block.
constexpr size_t kLanes = 8;
}

void reluUint8Ref(uint8_t* dst, const uint8_t* src, size_t count, const ReluUInt8Kernel& k, int threads) {
  const int64_t n = static_cast<int64_t>(count);
#pragma omp parallel for num_threads(std::max(1, threads)) schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    const int32_t r = requantizeValue(src[i] - k.input_zero_point, 0, k.multiplier, -k.shift);
    // The sum is widened to 64 bits so adding the zero point cannot overflow before the clamp to
    // lower..255.
    dst[i] = static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(int64_t{r} + k.output_zero_point, k.lower), 255));
  }
}

void reluUInt8ForNC8HW8(uint8_t* dst, const uint8_t* src, size_t count, const ReluUInt8Kernel& k, int threads) {
  // The same multiplier and shift serve the low and high four lanes.
  const RequantLanes q = requantLanes(k.multiplier, -k.shift);
  const int16x8_t zi = vdupq_n_s16(static_cast<int16_t>(k.input_zero_point));
  const int16x8_t zo = vdupq_n_s16(static_cast<int16_t>(k.output_zero_point));
  const uint8x8_t lower = vdup_n_u8(static_cast<uint8_t>(k.lower));
  const int64_t groups = static_cast<int64_t>(count / kLanes);
#pragma omp parallel for num_threads(std::max(1, threads)) schedule(static)
  for (int64_t g = 0; g < groups; ++g) {
    // Widening to 16 bits before subtracting zi keeps every difference from -255 to 255 exact.
    const int16x8_t d = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(src + g * kLanes))), zi);
    // Each half is widened to 32 bits and requantised with zo added; the lower clamp is applied
    // afterwards with vmax_u8.
    const uint8x8_t r = requantizeUInt8x8(vmovl_s16(vget_low_s16(d)), vmovl_s16(vget_high_s16(d)), q, q, zo);
    vst1_u8(dst + g * kLanes, vmax_u8(r, lower));
  }
  // A buffer that is not whole pixels ends with the scalar form, which gives the same bytes.
  const size_t done = static_cast<size_t>(groups) * kLanes;
  // The tail runs on one thread. For example, count 29 gives 3 groups (24 bytes) and 5 scalar
  // bytes.
  if (done < count) reluUint8Ref(dst + done, src + done, count - done, k, 1);
}

void sigmoidUint8Ref(uint8_t* dst, const uint8_t* src, size_t count, int32_t input_zero_point, int32_t multiplier,
                     int32_t left_shift, int32_t radius) {
  for (size_t i = 0; i < count; ++i) {
    // The saturation tests use the raw difference before scaling. With radius 20, d = -20 writes 0
    // and d = 20 writes 255.
    const int32_t d = src[i] - input_zero_point;
    // d = 0 is one half whatever the radius (a radius of 0 comes from scales of 16 and more).
    if (d < 0 && d <= -radius) {
      dst[i] = 0;
    } else if (d > 0 && d >= radius) {
      dst[i] = 255;
    } else {
      const int32_t t = requantizeValue(d, 0, multiplier, -left_shift);
      // The exponential only ever sees -|t|, so a is 1/(1 + exp(-|t|)) = sigmoid(|t|), in the
      // scale where 2^31 is 1.
      const int32_t a = fixedOneOverOnePlusX(fixedExpNegative4(t > 0 ? -t : t));
      // For t < 0, 1 - sigmoid(|t|) gives sigmoid(t); t = 0 is exactly one half, 2^30.
      const int32_t u = t > 0 ? a : t < 0 ? 2147483647 - a : (1 << 30);
      // A rounding shift by 23 turns that scale into 256ths: one half (2^30) becomes 128. Values
      // near 1 reach 256, which the min stores as 255.
      dst[i] = static_cast<uint8_t>(std::min(fixedRoundingShiftRight(u, 23), 255));
    }
  }
}

void sigmoidUInt8ForNC8HW8(uint8_t* dst, const uint8_t* src, size_t count, const SigmoidUInt8Float& k, int threads) {
  const int64_t n = static_cast<int64_t>(count);
#pragma omp parallel for num_threads(std::max(1, threads)) schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(src[i] - k.input_zero_point) * k.input_scale;
    const float y = x > k.upper ? 1.0f : x < k.lower ? expf(x) : 1.0f / (1.0f + expf(-x));
    // Dividing by the output scale gives the output code. For example, y = 0.5 with scale 1/256
    // and zero point 0 gives 128.0, which truncates to 128.
    const float v = y / k.output_scale + static_cast<float>(k.output_zero_point);
    // Truncation toward zero; below 0 and above 255 saturate.
    dst[i] = static_cast<uint8_t>(std::min(std::max(std::trunc(v), 0.0f), 255.0f));
  }
}

}  // namespace nolkllm
