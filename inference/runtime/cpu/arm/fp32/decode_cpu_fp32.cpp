#include "inference/runtime/cpu/arm/fp32/decode_cpu_fp32.h"

#include <cmath>
#include <cstdlib>

#include "inference/runtime/cpu/op/classic_weight.h"

namespace nolkllm {

namespace {
constexpr const char* kFile = "inference/runtime/cpu/arm/fp32/decode_cpu_fp32";
}

DecodeCPUFP32::DecodeCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, Runtime* runtime)
    : DecodeCPU("DecodeCPU", inputs, outputs, weights, runtime) {
  if (!valid_) return;
  valid_ = false;
  const Tensor* table = weights.empty() ? nullptr : weights[0];
  if (table == nullptr || table->memory_ == nullptr) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "anchor_data is nullptr.", kFile, "DecodeCPUFP32");
    return;
  }
  const int64_t coords = table->dim(1);  // P
  const int64_t count = table->dim(2);   // A
  const int64_t extent = coords * count * std::llabs(static_cast<int64_t>(table->dim(0))) * table->dim(3);
  NOLK_LOGD("decodeInit: the anchor data(%s) size is %d, anchor number is %d, anchor coordinate is %d",
            table->name_.c_str(), table->count_, static_cast<int>(count), static_cast<int>(coords));
  const float* data = floatWeight(weights, 0, extent, op_name_, "DecodeCPUFP32");
  if (data == nullptr || coords != 4 || count < 1 || extent < coords * count) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "DecodeCPU: invalid parameters.", kFile, "DecodeCPUFP32");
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
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  for (int64_t i = 0; i < boxes; ++i) {
    const float* a = anchors + 4 * i;
    const float* t = in + 4 * i;
    const float s0 = a[2] - a[0];
    const float s1 = a[3] - a[1];
    const float c0 = (a[0] + s0 * 0.5f) + s0 * (t[0] / 10.0f);
    const float c1 = (a[1] + s1 * 0.5f) + s1 * (t[1] / 10.0f);
    const float h0 = (s0 * std::exp(t[2] / 5.0f)) * 0.5f;
    const float h1 = (s1 * std::exp(t[3] / 5.0f)) * 0.5f;
    float* o = out + 4 * i;
    o[0] = c0 - h0;
    o[1] = c1 - h1;
    o[2] = c0 + h0;
    o[3] = c1 + h1;
  }
  return 0;
}

}  // namespace nolkllm
