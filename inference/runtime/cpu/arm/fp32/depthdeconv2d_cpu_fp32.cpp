/*
 * Computes the fp32 DepthDeConv2D forward on NC4HW4 data as a fixed unit-weight upsampling. The
 * constructor only warns when a bias or activation is set. The forward zeroes the output, then
 * lets each worker take whole (image, channel block) planes and add every input pixel's four lanes
 * into its clipped output window. The kernel tensor is read only for its spatial extent.
 */
#include "inference/runtime/cpu/arm/fp32/depthdeconv2d_cpu_fp32.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace nolkllm {

DepthDeConv2DCPUFP32::DepthDeConv2DCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                           std::vector<Tensor*>& weights, const lite::DepthDeConv2DParam& param,
                                           Runtime* runtime)
    : DepthDeConv2DCPU(inputs, outputs, weights, param, runtime) {
  if (valid_ && (use_bias_ || activation_ != 0)) {
    NOLK_LOGW_F("DepthDeConv2DCPUFP32", "DepthDeConv2DCPUFP32: bias and activation %d are not applied; the layer "
                "upsamples with unit weights.", activation_);
  }
}

int DepthDeConv2DCPUFP32::forward() {
  NOLK_LOGD("DepthDeConv2DCPUFP32::forward");
  if (data_format_ != 1) {
    NOLK_LOGE_F("forward", "DepthDeConv2DCPUFP32: data format %d is not computed; only NC4HW4 is.", data_format_);
    return -1;
  }
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  // The batch extent is taken by absolute value. The output must have the same images and
  // channels, since each input block feeds only the same output block.
  const int64_t images = std::llabs(static_cast<int64_t>(in[0]));
  if (std::llabs(static_cast<int64_t>(out[0])) != images || out[1] != in[1]) {
    NOLK_LOGE_F("forward", "DepthDeConv2DCPUFP32: output [%d, %d] does not match input [%d, %d]; the layer was not "
                "resized.", out[0], out[1], in[0], in[1]);
    return -1;
  }
  const int64_t blocks = (in[1] + 3) / 4, H = in[2], W = in[3], Ho = out[2], Wo = out[3];
  const auto* src = static_cast<const float*>(blockData(bottom_, images * blocks * 4 * H * W, 4, "forward"));
  auto* dst = static_cast<float*>(blockData(top_, images * blocks * 4 * Ho * Wo, 4, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  // Zeroing is needed because windows accumulate with +=; output pixels that no window reaches
  // stay 0.
  std::memset(dst, 0, static_cast<size_t>(images * blocks * 4 * Ho * Wo) * sizeof(float));
  const int kh = kernel_->dims_[2], kw = kernel_->dims_[3];
  const int64_t sh = strides_[2], sw = strides_[3];
  NOLK_LOGD("DepthDeConv2DCPUFP32: bottom_h : %d bottom_w : %d\n", in[2], in[3]);
  NOLK_LOGD("DepthDeConv2DCPUFP32: kernel_h : %d kernel_w : %d\n", kh, kw);
  NOLK_LOGD("DepthDeConv2DCPUFP32: strides_h : %d strides_w : %d\n", strides_[2], strides_[3]);
  NOLK_LOGD("DepthDeConv2DCPUFP32: top_c : %d top_h : %d top_w : %d\n", out[1], out[2], out[3]);
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  // Each iteration owns one whole output plane, so parallel workers never write the same pixels.
  for (int64_t plane = 0; plane < images * blocks; ++plane) {
    const float* s = src + plane * H * W * 4;
    float* d = dst + plane * Ho * Wo * 4;
    for (int64_t iy = 0; iy < H; ++iy) {
      for (int64_t ix = 0; ix < W; ++ix) {
        const float* pixel = s + (iy * W + ix) * 4;
        // Windows are clipped at Ho and Wo. Example: sh = 2, kh = 3: input row 1 feeds output rows
        // 2..4 and row 2 feeds rows 4..6, so row 4 receives both.
        for (int64_t y = sh * iy; y < sh * iy + kh && y < Ho; ++y) {
          for (int64_t x = sw * ix; x < sw * ix + kw && x < Wo; ++x) {
            float* o = d + (y * Wo + x) * 4;
            for (int lane = 0; lane < 4; ++lane) o[lane] += pixel[lane];
          }
        }
      }
    }
  }
  return 0;
}

}  // namespace nolkllm
