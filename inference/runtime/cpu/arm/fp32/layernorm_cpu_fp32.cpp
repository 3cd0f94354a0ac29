/*
 * Normalises each pixel's feature vector across its C channels, independently of every other
 * pixel, then applies per-channel gain and bias. Pixels are spread over OpenMP threads, and each
 * one is read and written through the same layout-aware index lambda.
 */
#include "inference/runtime/cpu/arm/fp32/layernorm_cpu_fp32.h"

#include <cmath>
#include <cstdlib>

#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

int LayerNormCPUFP32::forward() {
  NOLK_LOGD("LayerNormCPUFP32::forward\n");
  const int n = std::abs(top_->dim(0)), c = top_->dim(1);
  const int64_t plane = static_cast<int64_t>(top_->dim(2)) * top_->dim(3);
  const int64_t count = top_->count_;
  auto* y = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* x = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  const float* gain = floatTensorData("LayerNormCPUFP32", gain_, c, "forward");
  const float* bias = floatTensorData("LayerNormCPUFP32", bias_, c, "forward");
  if (y == nullptr || x == nullptr || gain == nullptr || bias == nullptr) return -1;
  // With no channels there is nothing to normalise, and returning here keeps the divisions by c
  // below from dividing by zero.
  if (c <= 0) return 0;
  // Feature f of pixel p of image i: NC4HW4 keeps the 4 features of a block together per pixel.
  const int block = data_format_ == 1 ? 4 : 1;
  // Channels are rounded up to whole blocks, so c = 5 in NC4HW4 makes an image span 8 * plane
  // floats.
  const int64_t image = static_cast<int64_t>(c + block - 1) / block * block * plane;
  // Example with block 4 and plane 6: feature 5 of pixel 2 sits at i * image + (1 * 6 + 2) * 4 + 1
  // = i * image + 33.
  auto at = [&](int64_t i, int64_t p, int f) { return i * image + ((f / block) * plane + p) * block + f % block; };
  // Epsilon is the float 1e-6 widened to double, not the exact double 1e-6.
  const double eps = static_cast<double>(1e-6f);
  const int64_t positions = static_cast<int64_t>(n) * plane;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  for (int64_t q = 0; q < positions; ++q) {
    const int64_t i = q / plane, p = q % plane;
    float partial[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Four partial sums chosen by f % 4, combined pairwise on the next line, fix the float
    // rounding order of the mean.
    for (int f = 0; f < c; ++f) partial[f % 4] += x[at(i, p, f)];
    const float mean = ((partial[0] + partial[1]) + (partial[2] + partial[3])) / static_cast<float>(c);
    float sum = 0.0f;
    for (int f = 0; f < c; ++f) {
      const float d = x[at(i, p, f)] - mean;
      sum = static_cast<float>(static_cast<double>(d) * d + sum);
    }
    // The root of the float variance plus epsilon is taken in double; each output also divides in
    // double before rounding to float.
    const double deviation = std::sqrt(static_cast<double>(sum / static_cast<float>(c)) + eps);
    for (int f = 0; f < c; ++f) {
      const float v = static_cast<float>(static_cast<double>(x[at(i, p, f)] - mean) / deviation);
      y[at(i, p, f)] = bias[f] + gain[f] * v;
    }
  }
  return 0;
}

}  // namespace nolkllm
