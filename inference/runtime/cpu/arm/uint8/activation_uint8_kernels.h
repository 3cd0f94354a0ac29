// The uint8 activation kernels: ReLU as a requantisation (NCHW element by element, NC8HW8 eight lanes at
// a time over the padded buffer), sigmoid in fixed point (NCHW, output scale 1/256) or single-precision
// float in the output's quantisation (NC8HW8).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nolkllm {

// out = clamp(requant(q - zi) + zo, lo, 255): requant scales by M * 2^(s - 31), a left shift for s > 0,
// a rounding right shift (ties away from zero) for s < 0.
struct ReluUInt8Kernel {
  int32_t input_zero_point;
  int32_t output_zero_point;
  int32_t multiplier;
  int32_t shift;
  int32_t lower;
};

void reluUint8Ref(uint8_t* dst, const uint8_t* src, size_t count, const ReluUInt8Kernel& k, int threads);
void reluUInt8ForNC8HW8(uint8_t* dst, const uint8_t* src, size_t count, const ReluUInt8Kernel& k, int threads);

// round(256 * sigmoid((q - zi) * scale)) with 256 stored as 255; `multiplier` and `left_shift` turn q - zi
// into Q4.27, beyond `radius` the output saturates.
void sigmoidUint8Ref(uint8_t* dst, const uint8_t* src, size_t count, int32_t input_zero_point, int32_t multiplier,
                     int32_t left_shift, int32_t radius);

struct SigmoidUInt8Float {
  float input_scale;
  int32_t input_zero_point;
  float output_scale;
  int32_t output_zero_point;
  float upper;  // above this input the result is 1
  float lower;  // below this input the result is exp(x)
};
void sigmoidUInt8ForNC8HW8(uint8_t* dst, const uint8_t* src, size_t count, const SigmoidUInt8Float& k, int threads);

}  // namespace nolkllm
