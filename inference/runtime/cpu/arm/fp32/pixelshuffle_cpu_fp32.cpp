/*
 * Moves channel data into space for pixel shuffle. It picks the channel block width from the
 * layout and checks the top's shape against outputShape. It then hands gatherBlockedChannels a
 * mapping from each output (channel, row, column) to the input position it copies.
 */
#include "inference/runtime/cpu/arm/fp32/pixelshuffle_cpu_fp32.h"

#include <cstdlib>

#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {
constexpr const char* kPixelshuffleFp32File = "inference/runtime/cpu/arm/fp32/pixelshuffle_cpu_fp32";
constexpr const char* kTag = "_Q_NOLK-PixelShuffleNeon";
}  // namespace

int PixelShuffleCPUFP32::forward() {
  // x is the channel block width: 1 float per pixel in NCHW, 4 in NC4HW4.
  int x = 0;
  if (data_format_ == 0) {
    logWrite(kLogDebug, kTag, "nolkllm::NCHW pixelshuffleForward");
    x = 1;
  } else if (data_format_ == 1) {
    logWrite(kLogDebug, kTag, "nolkllm::NC4HW4 pixelshuffleForward");
    x = 4;
  } else {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "PixelShuffleCPUFP32: data format %d is not supported, only NCHW (0) and "
             "NC4HW4 (1).", kPixelshuffleFp32File, "forward", data_format_);
    return -1;
  }
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  // An empty shape, or a top of a different shape, fails before any buffer is fetched.
  if (out.empty() || !outputHasShape(top_, out, kPixelshuffleFp32File, "forward", "PixelShuffleCPU")) return -1;
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  const int Co = out[1], Ho = out[2], Wo = out[3];
  const auto* src = static_cast<const float*>(blockData(bottom_, ncxhwxCount(N, C, H, W, x), 4, "forward"));
  auto* dst = static_cast<float*>(blockData(top_, ncxhwxCount(N, Co, Ho, Wo, x), 4, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const int r = upscale_factor_;
  gatherBlockedChannels(src, C, H, W, dst, N, Co, Ho, Wo, x, num_of_threads_,
                        [r](int co, int oh, int ow, int& c, int& h, int& w) {
                          // Example with r = 2: output (co 1, oh 3, ow 4) reads channel (1 * 2 +
                          // 1) * 2 + 0 = 6 at row 3 / 2 = 1, column 4 / 2 = 2.
                          c = (co * r + oh % r) * r + ow % r;
                          h = oh / r;
                          w = ow / r;
                        });
  return 0;
}

}  // namespace nolkllm
