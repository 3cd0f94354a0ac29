/*
 * Concatenates fp32 NC4HW4 inputs and then applies the fused activation in place. forward checks
 * the layout and axis and fetches the output. Axis 3 goes to concatChannels, which validates every
 * input against the output and then copies either block-wise or, when lanes do not line up,
 * channel by channel. Axis 1 goes to concatRows, which writes each input's share of every channel
 * block in turn. A failing path returns before any activation runs.
 */
#include "inference/runtime/cpu/arm/fp32/concat_cpu_fp32.h"

#include <cstdlib>
#include <cstring>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {
constexpr const char* kConcatFp32File = "cmake/../inference/runtime/cpu/arm/fp32/concat_cpu_fp32";
constexpr int kBlock = 4;
}  // namespace

ConcatCPUFP32::ConcatCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, const lite::ConcatParam& param, Runtime* runtime)
    : ConcatCPU(inputs, outputs, weights, param, runtime) {
  valid_ = valid_ && fusedActivationComputes(activation_);
}

int ConcatCPUFP32::forward() {
  if (!blockedLayoutSupported<float>(data_format_, kConcatFp32File, "forward", "ConcatCPU")) return -1;
  if (axis_ != 1 && axis_ != 3) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "Concat axis : %d not supported yet.", kConcatFp32File, "forward", axis_);
    return -1;
  }
  const std::vector<int> out = nchw(top_);
  // Channels are rounded up to whole blocks of four, so padding lanes are counted. For example,
  // [1, 6, 2, 2] gives 2 * 2 * 2 * 4 = 32 floats.
  const int64_t count = static_cast<int64_t>(ncxhwxCount(std::abs(out[0]), out[1], out[2], out[3], kBlock));
  auto* dst = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  if (dst == nullptr) return -1;
  const int result = axis_ == 3 ? concatChannels(dst) : concatRows(dst, count);
  // Activation code 0 skips doActivation entirely.
  if (result != 0 || activation_ == 0) return result;
  doActivation(activation_, dst, dst, count);
  return 0;
}

int ConcatCPUFP32::concatChannels(float* dst) {
  const std::vector<int> out = nchw(top_);
  const int N = std::abs(out[0]), Co = out[1], H = out[2], W = out[3];
  const size_t plane = static_cast<size_t>(H) * W * kBlock;
  std::vector<const float*> src(bottoms_.size());
  std::vector<int> channels(bottoms_.size());
  bool lanes_fit = true;
  int running = 0;
  for (size_t j = 0; j < bottoms_.size(); ++j) {
    const std::vector<int> in = nchw(bottoms_[j]);
    // Each input must match the output's signed dim 0, height and width. Its channels must be
    // non-negative and no more than the output has left, so running can never pass Co.
    if (in[0] != out[0] || in[2] != H || in[3] != W || in[1] < 0 || in[1] > Co - running) {
      logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ConcatCPU: input %d [%d, %d, %d, %d] does not fit the output [%d, %d, "
               "%d, %d].", kConcatFp32File, "forward", static_cast<int>(j), in[0], in[1], in[2], in[3], out[0], Co, H,
               W);
      return -1;
    }
    src[j] = static_cast<const float*>(blockData(bottoms_[j], ncxhwxCount(N, in[1], H, W, kBlock), sizeof(float),
                                                 "forward"));
    if (src[j] == nullptr) return -1;
    channels[j] = in[1];
    // A single channel lands in lane j mod 4 of a shared block, which is its place only when the
    // channels before it fill that many lanes.
    const int lane = in[1] == 1 ? static_cast<int>(j % kBlock) : 0;
    // With channels 1, 1, 1, 1, inputs j = 0..3 start at running 0..3, which equals lanes 0..3, so
    // the check passes. With channels 4, 1, input 1 needs lane 1 but starts at running 4 (lane 0),
    // which sends the list to the channel-by-channel copy.
    lanes_fit = lanes_fit && (in[1] % kBlock == 0 || in[1] == 1) && running % kBlock == lane;
    running += in[1];
  }
  // The inputs must fill the output's channels exactly, not just fit within them.
  if (running != Co) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ConcatCPU: the inputs have %d channels, the output %d.", kConcatFp32File,
             "forward", running, Co);
    return -1;
  }
  if (!lanes_fit) {
    int c0 = 0;
    for (size_t j = 0; j < bottoms_.size(); ++j) {
      // The fallback copies each input's channels to output channels starting at c0, which places
      // them whatever the lane alignment.
      copyBlockedChannels(src[j], channels[j], 0, dst, Co, c0, channels[j], N, H * W, kBlock, num_of_threads_);
      c0 += channels[j];
    }
    return 0;
  }
  const size_t image = static_cast<size_t>(channelBlocks(Co, kBlock)) * plane;
  for (int n = 0; n < N; ++n) {
    float* pos = dst + n * image;
    for (size_t j = 0; j < bottoms_.size(); ++j) {
      const int C = channels[j];
      // An input of whole blocks copies its image-n blocks contiguously, and pos moves past them.
      if (C % kBlock == 0) {
        const size_t share = static_cast<size_t>(C / kBlock) * plane;
        std::memcpy(pos, src[j] + n * share, share * sizeof(float));
        pos += share;
        continue;
      }
      // A single-channel input has its values in lane 0 of its one block.
      const float* lane0 = src[j] + n * plane;
      const int k = static_cast<int>(j % kBlock);
      // Lane 0 takes the whole block, padding lanes included. pos stays on this block so the
      // following single-channel inputs overwrite lanes 1 to 3.
      if (k == 0) {
        std::memcpy(pos, lane0, plane * sizeof(float));
        continue;
      }
      const int pixels = H * W;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
      for (int p = 0; p < pixels; ++p) pos[static_cast<size_t>(p) * kBlock + k] = lane0[static_cast<size_t>(p) * kBlock];
      // Lane 3 completes the shared block, so pos moves to the next one.
      if (k == kBlock - 1) pos += plane;
    }
  }
  return 0;
}

int ConcatCPUFP32::concatRows(float* dst, int64_t count) {
  const std::vector<int> first = nchw(bottoms_[0]);
  const int N = std::abs(first[0]);
  const int blocks = channelBlocks(first[1], kBlock);
  // With no channel blocks nothing is copied. forward still runs the activation afterwards.
  if (blocks <= 0) return 0;
  std::vector<const float*> src(bottoms_.size());
  std::vector<size_t> image(bottoms_.size()), share(bottoms_.size());
  int64_t total = 0;
  for (size_t j = 0; j < bottoms_.size(); ++j) {
    const std::vector<int> in = nchw(bottoms_[j]);
    // A channel count that differs from the first input's is only logged; the copy goes on.
    if (in[1] != first[1]) {
      logWrite(kLogError, NOLK_TAG,
               NOLK_PREFIX "the channel(%d) of the %d th node is different from that in the first node.",
               kConcatFp32File, "forward", in[1], static_cast<int>(j));
    }
    if (std::abs(in[0]) != N || in[1] < 0 || in[2] < 0 || in[3] < 0) {
      logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ConcatCPU: input %d [%d, %d, %d, %d] cannot join the first input's "
               "%d images.", kConcatFp32File, "forward", static_cast<int>(j), in[0], in[1], in[2], in[3], N);
      return -1;
    }
    // image is one image's floats for this input, and share is its part of one channel block. For
    // example, [1, 8, 3, 5] gives image 2 * 3 * 5 * 4 = 120 and share 60.
    image[j] = ncxhwxCount(1, in[1], in[2], in[3], kBlock);
    share[j] = image[j] / blocks;
    src[j] = static_cast<const float*>(blockData(bottoms_[j], static_cast<int64_t>(image[j]) * N, sizeof(float),
                                                 "forward"));
    if (src[j] == nullptr) return -1;
    // The total to be written is checked against the output before anything is copied.
    total += static_cast<int64_t>(share[j]) * blocks * N;
  }
  if (total > count) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ConcatCPU: the inputs give %lld elements, the output [%s] holds %lld.",
             kConcatFp32File, "forward", static_cast<long long>(total), top_->name_.c_str(),
             static_cast<long long>(count));
    return -1;
  }
  float* pos = dst;
  for (int n = 0; n < N; ++n) {
    for (int b = 0; b < blocks; ++b) {
      for (size_t j = 0; j < bottoms_.size(); ++j) {
        // Output order is image, then channel block, then input, so each block holds the inputs'
        // rows stacked one after another.
        std::memcpy(pos, src[j] + n * image[j] + b * share[j], share[j] * sizeof(float));
        pos += share[j];
      }
    }
  }
  return 0;
}

}  // namespace nolkllm
