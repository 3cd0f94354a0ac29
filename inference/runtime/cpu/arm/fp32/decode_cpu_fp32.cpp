#include "inference/runtime/cpu/arm/fp32/decode_cpu_fp32.h"

#include <arm_neon.h>

#include <cmath>
#include <cstdlib>

#include "inference/runtime/cpu/op/classic_weight.h"

namespace nolkllm {

namespace {
constexpr const char* kDecodeFp32File = "inference/runtime/cpu/arm/fp32/decode_cpu_fp32";

// Box i from anchor a = (a0, a1, a2, a3) and regression t at 4i: the size s = a2 - a0 (a3 - a1), the
// centre (a0 + s * 0.5) + s * (t0 / 10), the half size (s * expf(t2 / 5)) * 0.5, corners centre -/+ half.
void decodeBox(const float* a, const float* t, float* o) {
  const float s0 = a[2] - a[0];
  const float s1 = a[3] - a[1];
  const float c0 = (a[0] + s0 * 0.5f) + s0 * (t[0] / 10.0f);
  const float c1 = (a[1] + s1 * 0.5f) + s1 * (t[1] / 10.0f);
  const float h0 = (s0 * std::exp(t[2] / 5.0f)) * 0.5f;
  const float h1 = (s1 * std::exp(t[3] / 5.0f)) * 0.5f;
  o[0] = c0 - h0;
  o[1] = c1 - h1;
  o[2] = c0 + h0;
  o[3] = c1 + h1;
}

// Lane l of each vector of a per-lane expf: the math library's, as decodeBox uses.
float32x4_t expLanes(float32x4_t x) {
  float v[4];
  vst1q_f32(v, x);
  for (float& e : v) e = std::exp(e);
  return vld1q_f32(v);
}

// Four consecutive boxes in the lanes of 4-lane vectors (vld4 puts coordinate k of the boxes in vector k):
// the operations of decodeBox in the same order, so every box comes out bit for bit the same.
void decodeFourBoxes(const float* a, const float* t, float* o) {
  const float32x4x4_t av = vld4q_f32(a);
  const float32x4x4_t tv = vld4q_f32(t);
  const float32x4_t half = vdupq_n_f32(0.5f), ten = vdupq_n_f32(10.0f), five = vdupq_n_f32(5.0f);
  const float32x4_t s0 = vsubq_f32(av.val[2], av.val[0]);
  const float32x4_t s1 = vsubq_f32(av.val[3], av.val[1]);
  const float32x4_t c0 = vaddq_f32(vaddq_f32(av.val[0], vmulq_f32(s0, half)), vmulq_f32(s0, vdivq_f32(tv.val[0], ten)));
  const float32x4_t c1 = vaddq_f32(vaddq_f32(av.val[1], vmulq_f32(s1, half)), vmulq_f32(s1, vdivq_f32(tv.val[1], ten)));
  const float32x4_t h0 = vmulq_f32(vmulq_f32(s0, expLanes(vdivq_f32(tv.val[2], five))), half);
  const float32x4_t h1 = vmulq_f32(vmulq_f32(s1, expLanes(vdivq_f32(tv.val[3], five))), half);
  float32x4x4_t ov;
  ov.val[0] = vsubq_f32(c0, h0);
  ov.val[1] = vsubq_f32(c1, h1);
  ov.val[2] = vaddq_f32(c0, h0);
  ov.val[3] = vaddq_f32(c1, h1);
  vst4q_f32(o, ov);
}

}  // namespace

DecodeCPUFP32::DecodeCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, Runtime* runtime)
    : DecodeCPU("DecodeCPU", inputs, outputs, weights, runtime) {
  if (!valid_) return;
  valid_ = false;
  const Tensor* table = weights.empty() ? nullptr : weights[0];
  if (table == nullptr || table->memory_ == nullptr) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "anchor_data is nullptr.", kDecodeFp32File, "DecodeCPUFP32");
    return;
  }
  const int64_t coords = table->dim(1);  // P
  const int64_t count = table->dim(2);   // A
  const int64_t extent = coords * count * std::llabs(static_cast<int64_t>(table->dim(0))) * table->dim(3);
  NOLK_LOGD("decodeInit: the anchor data(%s) size is %d, anchor number is %d, anchor coordinate is %d",
            table->name_.c_str(), table->count_, static_cast<int>(count), static_cast<int>(coords));
  const float* data = floatWeight(weights, 0, extent, op_name_, "DecodeCPUFP32");
  if (data == nullptr || coords != 4 || count < 1 || extent < coords * count) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "DecodeCPU: invalid parameters.", kDecodeFp32File, "DecodeCPUFP32");
    return;
  }
  anchors_.assign(static_cast<size_t>(coords * count), 0.0f);
  for (int64_t a = 0; a < count; ++a)
    for (int64_t p = 0; p < coords; ++p) anchors_[a * coords + p] = data[p * count + a];
  anchor_count_ = count;
  valid_ = true;
}

int DecodeCPUFP32::forward() {
  NOLK_LOGD("DecodeCPUFP32 Forward !");
  const int64_t boxes = bottom_->dim(2);
  if (boxes > anchor_count_) {
    NOLK_LOGE_F("forward", "DecodeCPUFP32: %lld boxes but only %lld anchors.", static_cast<long long>(boxes),
                static_cast<long long>(anchor_count_));
    return -1;
  }
  const auto* in = static_cast<const float*>(blockData(bottom_, 4 * boxes, sizeof(float), "forward"));
  auto* out = static_cast<float*>(blockData(top_, 4 * boxes, sizeof(float), "forward"));
  if (in == nullptr || out == nullptr) return -1;
  const float* anchors = anchors_.data();
  // Steps of 4 boxes; the last step takes the 1 to 3 boxes past the last whole 4 one at a time.
  const int64_t steps = (boxes + 3) / 4;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  for (int64_t step = 0; step < steps; ++step) {
    const int64_t first = 4 * step;
    if (first + 4 <= boxes) {
      decodeFourBoxes(anchors + 4 * first, in + 4 * first, out + 4 * first);
    } else {
      for (int64_t i = first; i < boxes; ++i) decodeBox(anchors + 4 * i, in + 4 * i, out + 4 * i);
    }
  }
  return 0;
}

}  // namespace nolkllm
