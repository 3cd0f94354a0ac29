/*
 * Runs fp32 softmax image by image, picking the walk from plane size, layout and axis.
 * softmaxStrided normalises values a fixed stride apart; channelSoftmax follows one pixel's
 * channels across NC4HW4 blocks, where channel c sits at c / 4 * (4 * plane) + c % 4.
 */
#include "inference/runtime/cpu/arm/fp32/softmax_cpu_fp32.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

namespace {

// Softmax of `count` values read at src[i * step] into dst[i * step].
void softmaxStrided(float* dst, const float* src, int64_t count, int64_t step) {
  // An empty or negative count leaves dst as it is.
  if (count <= 0) return;
  float max = src[0];
  for (int64_t i = 1; i < count; ++i) max = std::fmax(max, src[i * step]);
  float sum = 0.0f;
  for (int64_t i = 0; i < count; ++i) {
    dst[i * step] = expf(src[i * step] - max);
    sum += dst[i * step];
  }
  // The largest value contributes exp(0) = 1, so sum is at least 1 for finite input.
  for (int64_t i = 0; i < count; ++i) dst[i * step] /= sum;
}

// Softmax over the C channels of one pixel of an NC4HW4 image (plane `plane` pixels), padding lanes 0.
void channelSoftmax(float* dst, const float* src, int64_t channels, int64_t plane) {
  const int64_t block = plane * 4;
  auto at = [&](int64_t c) { return c / 4 * block + c % 4; };
  float max = src[0];
  for (int64_t c = 1; c < channels; ++c) max = std::fmax(max, src[at(c)]);
  float sum = 0.0f;
  for (int64_t c = 0; c < channels; ++c) {
    dst[at(c)] = expf(src[at(c)] - max);
    sum += dst[at(c)];
  }
  for (int64_t c = 0; c < channels; ++c) dst[at(c)] /= sum;
  // Pads up to the next multiple of 4: with 5 channels, lanes 5 to 7 of the second block become 0.
  for (int64_t c = channels; c % 4 != 0; ++c) dst[at(c)] = 0.0f;
}

}  // namespace

int SoftmaxCPUFP32::forward() {
  NOLK_LOGD("SoftmaxCPUFP32::forward");
  // A negative batch dimension counts by its magnitude.
  const int64_t n = std::abs(top_->dim(0)), c = top_->dim(1), h = top_->dim(2), w = top_->dim(3);
  const int64_t plane = h * w, blocks = (c + 3) / 4;
  const bool blocked = data_format_ == 1;
  if (plane > 1 && !blocked) {
    NOLK_LOGE_F("forward", "nolkllm::NCHW softmax not supported yet!");
    return -2;
  }
  // Floats per image: with c = 6 and a 10-pixel plane, NC4HW4 gives 2 * 4 * 10 = 80 and NCHW gives
  // 60.
  const int64_t image = blocked ? blocks * 4 * plane : c * plane;
  auto* dst = static_cast<float*>(blockData(top_, n * image, sizeof(float), "forward"));
  const auto* src = static_cast<const float*>(blockData(bottom_, n * image, sizeof(float), "forward"));
  if (dst == nullptr || src == nullptr) return -1;
  for (int64_t i = 0; i < n; ++i) {
    float* out = dst + i * image;
    const float* in = src + i * image;
    // With one pixel, channel c sits at offset c in both layouts, so a stride of 1 covers either.
    if (plane == 1) {
      softmaxStrided(out, in, c, 1);
      if (blocked) {
        for (int64_t k = c; k < blocks * 4; ++k) out[k] = 0.0f;
      }
    } else if (axis_ == 1) {
      for (int64_t p = 0; p < c; ++p) {
        for (int64_t y = 0; y < h; ++y) {
          // Row 0 keeps one value, which becomes 1; with W = 3, row 2 and every row below it keep
          // all three.
          const int64_t kept = std::min(y + 1, w), row = (p * h + y) * w;
          softmaxStrided(out + row, in + row, kept, 1);
          for (int64_t x = kept; x < w; ++x) out[row + x] = 0.0f;
        }
      }
    } else if (axis_ == 3) {
      for (int64_t b = 0; b < blocks; ++b)
        for (int64_t y = 0; y < h; ++y)
          for (int64_t k = 0; k < 4; ++k) {
            // Lane k of pixel (y, 0) in block b; the next pixel's lane k is 4 floats on, hence the
            // step of 4.
            const int64_t at = (b * plane + y * w) * 4 + k;
            softmaxStrided(out + at, in + at, w, 4);
          }
    } else {
      for (int64_t p = 0; p < plane; ++p) channelSoftmax(out + p * 4, in + p * 4, c, plane);
    }
  }
  return 0;
}

}  // namespace nolkllm
