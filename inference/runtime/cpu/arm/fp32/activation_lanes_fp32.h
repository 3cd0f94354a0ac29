// The clamping activations on four lanes, shared by the activation routine, the fused post-ops and the
// elementwise leaves.
#pragma once

#include <arm_neon.h>

namespace nolkllm {

inline float32x4_t reluLanes(float32x4_t t) { return vmaxq_f32(t, vdupq_n_f32(0.0f)); }
inline float32x4_t relu6Lanes(float32x4_t t) { return vminq_f32(reluLanes(t), vdupq_n_f32(6.0f)); }
// relu6(t + 3) / 6, divided rather than multiplied by 1/6 so it matches the scalar form.
inline float32x4_t hardSigmoidLanes(float32x4_t t) {
  return vdivq_f32(relu6Lanes(vaddq_f32(t, vdupq_n_f32(3.0f))), vdupq_n_f32(6.0f));
}

}  // namespace nolkllm
