/*
 * Moves whole 4-float NC4HW4 pixels between batch and space for SpaceToBatchND and BatchToSpaceND,
 * using the block sizes and top and left offsets in geometry_. Both forwards first check the
 * layout and that top_ already has the shape outputShape derives from the input. They then fetch
 * the blocks and split the loop over batch entries across OpenMP threads. BatchToSpaceND also adds
 * an optional per-block bias during the copy, then runs the fused activation over the whole
 * output.
 */
#include "inference/runtime/cpu/arm/fp32/batch_space_cpu_fp32.h"

#include <cstdlib>
#include <cstring>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {
constexpr const char* kBatchSpaceFp32File = "inference/runtime/cpu/arm/fp32/batch_space_cpu_fp32";
}  // namespace

int SpaceToBatchNDCPUFP32::forward() {
  NOLK_LOGD("SpaceToBatchNDCPUFP32::forward\n");
  if (!blockedLayoutSupported<float>(data_format_, kBatchSpaceFp32File, "forward", "SpaceToBatchNDCPU")) return -1;
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty() || !outputHasShape(top_, out, kBatchSpaceFp32File, "forward", "SpaceToBatchNDCPU")) return -1;
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  const int No = out[0], Ho = out[2], Wo = out[3];
  const auto* src = static_cast<const float*>(blockData(bottom_, ncxhwxCount(N, C, H, W, 4), 4, "forward"));
  auto* dst = static_cast<float*>(blockData(top_, ncxhwxCount(No, C, Ho, Wo, 4), 4, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const BatchSpaceGeometry g = geometry_;
  const int blocks = channelBlocks(C, 4);
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  for (int m = 0; m < No; ++m) {
    // Output entry m takes block offset q = m / N from input image n = m % N. For example, N = 2
    // and bw = 2: m = 3 gives q = 1 and n = 1, so qh = 0 and qw = 1.
    const int q = m / N, n = m % N;
    const int qh = q / g.bw, qw = q % g.bw;
    for (int k = 0; k < blocks; ++k) {
      const float* image = src + (static_cast<size_t>(n) * blocks + k) * H * W * 4;
      float* plane = dst + (static_cast<size_t>(m) * blocks + k) * Ho * Wo * 4;
      for (int oh = 0; oh < Ho; ++oh) {
        float* row = plane + static_cast<size_t>(oh) * Wo * 4;
        // Output row oh samples input row oh * bh + qh, shifted by the top padding. A row that
        // falls outside the input is zeroed whole.
        const int ih = oh * g.bh + qh - g.top;
        if (ih < 0 || ih >= H) {
          std::memset(row, 0, static_cast<size_t>(Wo) * 4 * sizeof(float));
          continue;
        }
        for (int ow = 0; ow < Wo; ++ow) {
          const int iw = ow * g.bw + qw - g.left;
          if (iw >= 0 && iw < W) {
            std::memcpy(row + ow * 4, image + (static_cast<size_t>(ih) * W + iw) * 4, 4 * sizeof(float));
          } else {
            std::memset(row + ow * 4, 0, 4 * sizeof(float));
          }
        }
      }
    }
  }
  return 0;
}

BatchToSpaceNDCPUFP32::BatchToSpaceNDCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                             std::vector<Tensor*>& weights, const lite::BatchToSpaceNDParam& param,
                                             Runtime* runtime)
    : BatchToSpaceNDCPU(inputs, outputs, weights, param, runtime) {
  // Checking the code here means forward never meets an uncomputable code. The bias size check
  // likewise fails at creation instead of on each call.
  valid_ = valid_ && fusedActivationComputes(activation_);
  if (valid_ && bias_ != nullptr) {
    valid_ = weightData(bias_, 4 * static_cast<int64_t>(channelBlocks(bottom_->dim(1), 4)), "BatchToSpaceNDCPUFP32") !=
             nullptr;
  }
}

int BatchToSpaceNDCPUFP32::forward() {
  NOLK_LOGD("BatchToSpaceNDCPUFP32::forward\n");
  if (!blockedLayoutSupported<float>(data_format_, kBatchSpaceFp32File, "forward", "BatchToSpaceNDCPU")) return -1;
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty() || !outputHasShape(top_, out, kBatchSpaceFp32File, "forward", "BatchToSpaceNDCPU")) return -1;
  const int C = in[1], H = in[2], W = in[3];
  const int No = out[0], Ho = out[2], Wo = out[3];
  const BatchSpaceGeometry g = geometry_;
  const int blocks = channelBlocks(C, 4);
  // Entries past the last whole group of bh * bw have no place in the output.
  const int used = No * g.bh * g.bw;
  const auto* src = static_cast<const float*>(blockData(bottom_, ncxhwxCount(used, C, H, W, 4), 4, "forward"));
  auto* dst = static_cast<float*>(blockData(top_, ncxhwxCount(No, C, Ho, Wo, 4), 4, "forward"));
  const float* bias = bias_ != nullptr ? weightData(bias_, 4 * static_cast<int64_t>(blocks), "forward") : nullptr;
  if (src == nullptr || dst == nullptr || (bias_ != nullptr && bias == nullptr)) return -1;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  for (int n = 0; n < used; ++n) {
    // Input entry n belongs to output image n % No with offset q = n / No, the inverse of
    // SpaceToBatchND's split.
    const int q = n / No, image = n % No;
    const int qh = q / g.bw, qw = q % g.bw;
    for (int k = 0; k < blocks; ++k) {
      const float* plane = src + (static_cast<size_t>(n) * blocks + k) * H * W * 4;
      float* out_plane = dst + (static_cast<size_t>(image) * blocks + k) * Ho * Wo * 4;
      const float* b = bias != nullptr ? bias + 4 * k : nullptr;
      for (int h = 0; h < H; ++h) {
        const int oh = h * g.bh + qh - g.top;
        // Input rows landing in the cropped region are skipped, and so are columns just below.
        if (oh < 0 || oh >= Ho) continue;
        for (int w = 0; w < W; ++w) {
          const int ow = w * g.bw + qw - g.left;
          if (ow < 0 || ow >= Wo) continue;
          const float* s = plane + (static_cast<size_t>(h) * W + w) * 4;
          float* d = out_plane + (static_cast<size_t>(oh) * Wo + ow) * 4;
          if (b == nullptr) {
            std::memcpy(d, s, 4 * sizeof(float));
          } else {
            // The bias is added lane by lane for the four channels of block k, padding lanes
            // included.
            for (int lane = 0; lane < 4; ++lane) d[lane] = s[lane] + b[lane];
          }
        }
      }
    }
  }
  // This runs in place over top_->count_ floats after the parallel loop has finished. Code 0
  // leaves the copied output as it is.
  doActivation(activation_, dst, dst, top_->count_);
  return 0;
}

}  // namespace nolkllm
