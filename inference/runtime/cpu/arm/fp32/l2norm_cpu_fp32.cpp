/*
 * Normalises each image of the input by its L2 norm. The constructor leaves the operator invalid
 * unless fusedActivationComputes accepts its activation code. forward sums the squares of the
 * image's real channels, divides every element by the root of that sum, and then runs doActivation
 * in place over the whole output.
 */
#include "inference/runtime/cpu/arm/fp32/l2norm_cpu_fp32.h"

#include <cmath>
#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"

namespace nolkllm {

L2NormCPUFP32::L2NormCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, const lite::L2NormParam& param, Runtime* runtime)
    : L2NormCPU(inputs, outputs, weights, param, runtime) {
  // A base that is already invalid stays invalid; this test can only clear valid_.
  valid_ = valid_ && fusedActivationComputes(activation_);
}

int L2NormCPUFP32::forward() {
  NOLK_LOGD("L2normForward");
  const int n = std::abs(top_->dim(0)), c = top_->dim(1);
  const int64_t plane = static_cast<int64_t>(top_->dim(2)) * top_->dim(3);
  const int64_t count = top_->count_;
  NOLK_LOGD("top_size = %d actual data size = %d", static_cast<int>(count), static_cast<int>(c * plane));
  auto* y = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* x = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  if (y == nullptr || x == nullptr) return -1;
  // An empty tensor or a zero batch returns success before image = count / n could divide by zero.
  if (count <= 0 || n == 0) return 0;
  const int block = data_format_ == 1 ? 4 : 1;
  const int64_t image = count / n;
  for (int i = 0; i < n; ++i) {
    const float* in = x + i * image;
    float* out = y + i * image;
    // Element e of the image is channel (e / (plane * block)) * block + e % block.
    float sum = 0.0f;
    for (int64_t e = 0; e < image; ++e) {
      // Example in NC4HW4 (block 4) with plane 2 and c 3: e = 9 lies in block 9 / 8 = 1, lane 9 %
      // 4 = 1, so it is channel 5, which is past c and left out of the sum.
      const int64_t channel = e / (plane * block) * block + e % block;
      // Each square is formed and added in double, then rounded back to float at every step.
      if (channel < c) sum = static_cast<float>(static_cast<double>(in[e]) * in[e] + sum);
    }
    const float norm = std::sqrt(sum);
    for (int64_t e = 0; e < image; ++e) out[e] = in[e] / norm;
  }
  doActivation(activation_, y, y, count);
  return 0;
}

}  // namespace nolkllm
