/*
 * Runs ChannelShuffle in fp32 on NC4HW4 data with exactly two groups. It checks the layout, the
 * group count, that the channels divide evenly and the output's shape, and fails with -1 before
 * touching the output. It then gathers every output channel from its source channel through
 * gatherBlockedChannels, with pixel positions unchanged.
 */
#include "inference/runtime/cpu/arm/fp32/channelshuffle_cpu_fp32.h"

#include <cstdlib>

#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {
constexpr const char* kChannelshuffleFp32File = "inference/runtime/cpu/arm/fp32/channelshuffle_cpu_fp32";
}  // namespace

int ChannelShuffleCPUFP32::forward() {
  NOLK_LOGD("ChannelShuffleCPUFP32::forward\n");
  // Data format 1 is the only layout handled here.
  if (data_format_ != 1) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ChannelShuffleCPUFP32: only support NC4HW4 format!",
             kChannelshuffleFp32File, "forward");
    return -1;
  }
  if (groups_ != 2) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ChannelShuffleCPUFP32: only support groups = 2!",
             kChannelshuffleFp32File, "forward");
    return -1;
  }
  const std::vector<int> in = nchw(bottom_);
  // The image count is the absolute value of dim 0.
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  if (C % groups_ != 0) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ChannelShuffleCPUFP32: %d channels do not split into %d groups.",
             kChannelshuffleFp32File, "forward", C, groups_);
    return -1;
  }
  if (!outputHasShape(top_, in, kChannelshuffleFp32File, "forward", "ChannelShuffleCPU")) return -1;
  // The element count has channels rounded up to blocks of four, and each element is 4 bytes.
  const auto* src = static_cast<const float*>(blockData(bottom_, ncxhwxCount(N, C, H, W, 4), 4, "forward"));
  auto* dst = static_cast<float*>(blockData(top_, ncxhwxCount(N, C, H, W, 4), 4, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const int G = groups_, K = C / G;
  gatherBlockedChannels(src, C, H, W, dst, N, C, H, W, 4, num_of_threads_,
                        [G, K](int co, int oh, int ow, int& c, int& h, int& w) {
                          c = (co % G) * K + co / G;
                          h = oh;
                          w = ow;
                        });
  return 0;
}

}  // namespace nolkllm
