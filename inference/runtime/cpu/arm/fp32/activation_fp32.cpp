/*
 * Computes the fp32 activations by code. The clamping kinds use NEON over groups of four floats,
 * and the others use plain scalar loops. lanes4 and eachFloat are the two loop shapes every case
 * uses. fusedActivationComputes is the creation-time gate, and it logs through the same
 * logUncomputed as doActivation's default branch, so a refused layer and an unsupported call print
 * the same message.
 */
#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"

#include <arm_neon.h>

#include <cmath>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/fp32/activation_lanes_fp32.h"

namespace nolkllm {

namespace {

constexpr const char* kCommonFunctionFile = "inference/runtime/cpu/arm/arm_common_function";
// 1/6 rounded to the nearest float: the 4-lane forms multiply by it, the tails divide by 6.
constexpr float kSixth = 0.16666667f;

float clampScalar(float x, float hi) {
  if (x < 0.0f) return 0.0f;
  return x > hi ? hi : x;
}

// Runs `vec` over whole groups of 4 floats and `tail` over the last 0..3.
template <class Vec, class Tail>
void lanes4(float* dst, const float* src, int64_t count, Vec vec, Tail tail) {
  const int32_t n = static_cast<int32_t>(count);
  if (n <= 0) return;
  // body rounds down to a multiple of 4. For example, count 10 gives body 8, so the lanes run at 0
  // and 4 and the tail handles 8 and 9.
  const int32_t body = n / 4 * 4;
  for (int32_t i = 0; i < body; i += 4) vst1q_f32(dst + i, vec(vld1q_f32(src + i)));
  for (int32_t i = body; i < n; ++i) dst[i] = tail(src[i]);
}

template <class F>
void eachFloat(float* dst, const float* src, int64_t count, F f) {
  for (int64_t i = 0; i < count; ++i) dst[i] = f(src[i]);
}

// Rational approximation of tanh on [-5, 5], saturating to -1 and 1 outside that range. At x = 0
// it returns 0, since p and q both equal 135135 there.
float tanhRational(float x) {
  if (x < -5.0f) return -1.0f;
  if (x > 5.0f) return 1.0f;
  const float s = x * x;
  const float p = s * (s * (s + 378.0f) + 17325.0f) + 135135.0f;
  const float q = s * (s * (28.0f * s + 3150.0f) + 62370.0f) + 135135.0f;
  return (x * p) / q;
}

// The message of a code doActivation does not compute.
void logUncomputed(int type) {
  // Code 3 gets a message about missing slope data instead of the generic unsupported-type
  // message.
  if (type == 3) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "Prelu_c data is nullptr", kCommonFunctionFile, "preluIntrinsic");
  } else {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "doActivation not support %d type", kCommonFunctionFile, "doActivation",
             type);
  }
}

}  // namespace

bool fusedActivationComputes(int type) {
  // Accepts exactly the codes doActivation has a case for, including 0, which writes nothing.
  if (type == 0 || type == 1 || type == 2 || (type >= 4 && type <= 8)) return true;
  logUncomputed(type);
  return false;
}

void doActivation(int type, float* dst, const float* src, int64_t count) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const float32x4_t three = vdupq_n_f32(3.0f);
  const float32x4_t six = vdupq_n_f32(6.0f);
  const float32x4_t sixth = vdupq_n_f32(kSixth);
  // hardClamp computes min(max(x + 3, 0), 6) on four lanes, the shared core of codes 7 and 8.
  auto hardClamp = [&](float32x4_t x) { return vminq_f32(vmaxq_f32(vaddq_f32(x, three), zero), six); };
  switch (static_cast<unsigned>(type)) {
    case 0:
      return;
    case 1:
      lanes4(dst, src, count, reluLanes, [](float x) { return x < 0.0f ? 0.0f : x; });
      return;
    case 2:
      lanes4(dst, src, count, relu6Lanes, [](float x) { return clampScalar(x, 6.0f); });
      return;
    case 4:
      eachFloat(dst, src, count, tanhRational);
      return;
    case 5:
      // For very negative x, exp(-x) overflows to infinity and the result becomes 1 / inf = 0, not
      // NaN.
      eachFloat(dst, src, count, [](float x) { return 1.0f / (std::exp(-x) + 1.0f); });
      return;
    case 6:
      eachFloat(dst, src, count, [](float x) {
        // ELU with a scale of 1: exp(x) - 1 for negatives. e is computed for every x, even though
        // positives discard it.
        const float e = std::exp(x) - 1.0f;
        return x < 0.0f ? e : x;
      });
      return;
    case 7:
      // HardSwish x * clamp(x + 3, 0, 6) / 6. For example, x = 1 gives 1 * 4 / 6, about 0.6667,
      // and any x <= -3 gives 0.
      lanes4(dst, src, count, [&](float32x4_t x) { return vmulq_f32(x, vmulq_f32(hardClamp(x), sixth)); },
             [](float x) { return (x * clampScalar(x + 3.0f, 6.0f)) / 6.0f; });
      return;
    case 8:
      // HardSigmoid clamp(x + 3, 0, 6) / 6, so x = -3 gives 0, x = 0 gives 0.5, and x >= 3 gives
      // 1.
      lanes4(dst, src, count, [&](float32x4_t x) { return vmulq_f32(hardClamp(x), sixth); },
             [](float x) { return clampScalar(x + 3.0f, 6.0f) / 6.0f; });
      return;
    default:  // 3 and codes outside 0..8
      logUncomputed(type);
      return;
  }
}

}  // namespace nolkllm
