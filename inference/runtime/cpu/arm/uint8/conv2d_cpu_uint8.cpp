#include "inference/runtime/cpu/arm/uint8/conv2d_cpu_uint8.h"

#include <algorithm>
#include <cstring>

#include "inference/runtime/cpu/arm/conv_im2col_nc8hw8.h"
#include "inference/runtime/cpu/arm/conv_requant_record.h"
#include "inference/runtime/cpu/arm/conv_tensor_bytes.h"
#include "inference/runtime/cpu/arm/nc8hw8.h"
#include "inference/runtime/cpu/arm/pad_planes.h"
#include "inference/runtime/cpu/arm/requantize.h"
#include "inference/runtime/cpu/arm/uint8/conv1x1_uint8.h"
#include "inference/runtime/cpu/arm/uint8/conv_nxn_uint8.h"
#include "inference/runtime/cpu/arm/uint8/conv_uint8_weights.h"

namespace nolkllm {

namespace {

constexpr const char* kFunc = "Conv2dCPUUINT8";

int64_t blocks8(int64_t channels) { return (channels + 7) / 8; }

// Whether a 1x1 layer of many pixels takes the 8-pixel tiles rather than the re-centred rows. With dot
// products the rows' 16-deep steps are half padding at one input block, and their per-pair work is
// shared by few products at two; counted under qemu (instructions per multiply-add, tiles / rows):
// 8 -> 48 at 48x48 0.68 / 0.85, 16 -> 8 at 48x48 0.56 / 0.75, 16 -> 96 at 24x24 0.49 / 0.41, 96 -> 16
// at 24x24 0.37 / 0.22. Without them the tiles serve layers with fewer output channels than rows.
bool tilesPay(int64_t in_blocks, int64_t out_channels, int64_t height, bool dot) {
  const bool narrow = out_channels < height;
  return dot ? in_blocks == 1 || (in_blocks == 2 && narrow) : narrow;
}

}  // namespace

Conv2dCPUUINT8::Conv2dCPUUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                               std::vector<Tensor*>& weights, const lite::Conv2dParam& param, Runtime* runtime)
    : Conv2dCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_) return;
  valid_ = false;
  requant_ = uint8ConvRecord(bottom_, kernel_, top_, kFunc);
  if (requant_ == nullptr) return;
  if (data_format_ == 0) {
    const std::vector<int>& k = kernel_->dims_;
    valid_ = convTensorBytes(kernel_, static_cast<int64_t>(k[0]) * k[1] * k[2] * k[3], 1, kFunc, "kernel") != nullptr &&
             (bias_ == nullptr || convTensorBytes(bias_, k[0], 4, kFunc, "bias") != nullptr);
    return;
  }
  valid_ = data_format_ != 3 || prepareBlocked();
}

bool Conv2dCPUUINT8::prepareBlocked() {
  const std::vector<int>& k = kernel_->dims_;
  const Int8ConvShape s{blocks8(k[0]), blocks8(k[1]), static_cast<int64_t>(k[2]) * k[3]};
  const auto* weights = static_cast<const uint8_t*>(
      convTensorBytes(kernel_, s.out_blocks * s.in_blocks * s.taps * 64, 1, kFunc, "kernel"));
  if (weights == nullptr) return false;
  bias_int32_.assign(static_cast<size_t>(8 * s.out_blocks), 0);
  if (bias_ != nullptr) {
    const void* bias = convTensorBytes(bias_, 8 * s.out_blocks, 4, kFunc, "bias");
    if (bias == nullptr) return false;
    std::memcpy(bias_int32_.data(), bias, bias_int32_.size() * sizeof(int32_t));
  }
  const int32_t zi = requant_->input_zero_point, zw = requant_->weight_zero_point;
  kernel_zw_uint8_ = weightsPaddedWithZeroPoint(weights, s, k[0], k[1], static_cast<uint8_t>(zw));
  std::vector<int8_t> recentred(kernel_zw_uint8_.size());
  recenterUInt8(kernel_zw_uint8_.data(), recentred.data(), recentred.size());
  z1_mla_z2 = static_cast<int32_t>(static_cast<uint32_t>(8 * s.in_blocks * s.taps * (128 - zi) * (128 - zw)));
  NOLK_LOGD("bottom zero point = %d, kernel zero point = %d, z1_mla_z2 = %d", zi, zw, z1_mla_z2);
  // A 1x1 kernel's GEMM path adds z1_mla_z2 per pixel; larger kernels carry it in the channel terms.
  z1_mla_z2_in_terms_ = s.taps == 1 ? 0 : z1_mla_z2;
  z1_mla_q2_add_bias_ = uint8ChannelTerms(recentred, s, bias_int32_.data(), zi, z1_mla_z2_in_terms_);
  kernel_tmp_int8_ = packOutputMajorTaps(recentred.data(), s);
  if (s.taps == 1) kernel_gemm_int8_ = packGemmSteps(recentred.data(), s);
  if (gathersTaps(k[1])) {
    kernel_im2col_uint8_ =
        im2colWeights<uint8_t>(kernel_zw_uint8_.data(), s.out_blocks, k[1], s.taps, static_cast<uint8_t>(zw));
  }
  return true;
}

int Conv2dCPUUINT8::resize() {
  const int result = Conv2dCPU::resize();
  if (result != 0) return result;
  road_ = data_format_ == 0 ? Road::kReference : Road::kNone;
  bottom_tmp_int8_.clear();
  bottom_tmp_uint8_.clear();
  z2_mla_q1_.clear();
  if (data_format_ != 3) return 0;
  const std::vector<int> out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int T = std::max(1, num_of_threads_);
  threads_ = T;
  is_fully_connected_ = flattensInput() && out[2] == 1;
  if (is_fully_connected_) {
    NOLK_LOGD("is fully_connected!");
    road_ = Road::kFullyConnected;
    bottom_tmp_int8_.assign(conv1x1UInt8GemmScratchBytes(blocks8(k[1]), 1), 0);
    return 0;
  }
  conv1x1_ = pointwise();
  const int64_t pixels = static_cast<int64_t>(out[2]) * out[3];
  if (conv1x1_ && pixels > 64 * T && tilesPay(blocks8(k[1]), out[1], out[2], neon_dotprod_)) {
    road_ = Road::kTiles;
    bottom_tmp_uint8_.assign(conv1x1UInt8TileScratchBytes(blocks8(k[1]), T), 0);
  } else if (conv1x1_) {
    road_ = Road::kGemm;
    bottom_tmp_int8_.assign(conv1x1UInt8GemmScratchBytes(blocks8(k[1]), pixels), 0);
    z2_mla_q1_.assign(static_cast<size_t>(pixels), 0);
  } else if (!kernel_im2col_uint8_.empty()) {
    road_ = Road::kGeneral;
    bottom_tmp_uint8_.assign(im2colScratchBytes(im2colDepthBlocks(k[1], static_cast<int64_t>(k[2]) * k[3]), T), 0);
    im2col_ = {k[1], kernel_im2col_uint8_.data(), bottom_tmp_uint8_.data()};
  } else {
    road_ = Road::kGeneral;
    z2_mla_q1_.assign(static_cast<size_t>(pixels), 0);
    const ConvNxNUInt8 g = generalShape();
    if (convTakesPaddedCopy(g)) {
      const PlanePadding p = convPadding(g);
      bottom_tmp_uint8_.assign(static_cast<size_t>(g.in_blocks * p.out_h * p.out_w * 8), 0);
    }
  }
  return 0;
}

int Conv2dCPUUINT8::forward() {
  NOLK_LOGD("Conv2dCPUUINT8::forward begin");
  if (road_ == Road::kReference) return forwardReference();
  if (road_ == Road::kNone) {
    NOLK_LOGE_F("forward", "Conv2dCPUUINT8: data format %d is not computed; only NC8HW8 and NCHW are.", data_format_);
    return -1;
  }
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int64_t images = std::abs(in[0]);
  const int64_t in_blocks = blocks8(in[1]), out_blocks = blocks8(out[1]);
  const int64_t in_image = in_blocks * in[2] * in[3] * 8, out_image = out_blocks * out[2] * out[3] * 8;
  const auto* src = static_cast<const uint8_t*>(blockData(bottom_, images * in_image, 1, "forward"));
  auto* dst = static_cast<uint8_t*>(blockData(top_, images * out_image, 1, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const UInt8Requant q{requant_->input_zero_point, requant_->weight_zero_point, requant_->output_zero_point,
                       requant_->multiplier, requant_->shift};
  const int T = threads_;
  if (road_ == Road::kGeneral) {
    const ConvNxNUInt8 c = generalShape();
    const bool padded_copy = c.im2col == nullptr && convTakesPaddedCopy(c);
    const PlanePadding padding = convPadding(c);
    if (padded_copy && bottom_tmp_uint8_.size() < static_cast<size_t>(in_blocks * padding.out_h * padding.out_w * 8)) {
      NOLK_LOGE_F("forward", "Conv2dCPUUINT8: no scratch for the padded image.");
      return -1;
    }
    for (int64_t n = 0; n < images; ++n) {
      if (!padded_copy) {
        convUInt8ForNC8HW8(src + n * in_image, dst + n * out_image, c, q);
        continue;
      }
      // Padding holds the input zero point: its taps add (zi - zi)(w - zw) = 0, as the clipped windows.
      padPlanes(bottom_tmp_uint8_.data(), src + n * in_image, in_blocks, 8, padding,
                static_cast<uint8_t>(requant_->input_zero_point));
      convUInt8ForNC8HW8(bottom_tmp_uint8_.data(), dst + n * out_image, convOverPadded(c), q);
    }
    return 0;
  }
  const bool tiles = road_ == Road::kTiles;
  const Conv1x1UInt8 c{blocks8(k[1]), out_blocks, static_cast<int64_t>(out[2]) * out[3], out[1], kernel_gemm_int8_.data(),
                       z1_mla_q2_add_bias_.data(), z1_mla_z2, z2_mla_q1_.data(), kernel_zw_uint8_.data(),
                       bias_int32_.data(),
                       tiles ? static_cast<void*>(bottom_tmp_uint8_.data()) : static_cast<void*>(bottom_tmp_int8_.data()),
                       T, neon_dotprod_};
  if (road_ == Road::kFullyConnected) {
    // Each image's C * H * W values in NCHW order, re-centred, form one row; its tail past them stays zero.
    const int64_t plane = static_cast<int64_t>(in[2]) * in[3];
    int8_t* row = bottom_tmp_int8_.data();
    for (int64_t n = 0; n < images; ++n) {
      flattenNC8HW8(src + n * in_image, in[1], plane, row,
                    [](uint8_t a) { return static_cast<int8_t>(a ^ 0x80); });
      gemmRowUInt8(row, dst + n * out_image, c, q);
    }
    return 0;
  }
  for (int64_t n = 0; n < images; ++n) {
    if (tiles) {
      conv1x1UInt8ForNC8HW8Tile8x8(src + n * in_image, dst + n * out_image, c, q);
    } else {
      conv1x1UInt8ForNC8HW8Trans(src + n * in_image, dst + n * out_image, c, q);
    }
  }
  return 0;
}

ConvNxNUInt8 Conv2dCPUUINT8::generalShape() {
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  return {blocks8(in[1]), blocks8(out[1]), in[2], in[3], out[2], out[3], k[2], k[3], strides_[2], strides_[3],
          dilations_[2], dilations_[3], pads_[0], pads_[3], kernel_zw_uint8_.data(), kernel_tmp_int8_.data(),
          bias_int32_.data(), z1_mla_q2_add_bias_.data(),
          static_cast<int32_t>(static_cast<uint32_t>(z1_mla_z2) - static_cast<uint32_t>(z1_mla_z2_in_terms_)),
          z2_mla_q1_.data(), threads_, neon_dotprod_,
          kernel_im2col_uint8_.empty() ? nullptr : &im2col_};
}

int Conv2dCPUUINT8::forwardReference() {
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int64_t images = std::abs(in[0]);
  const auto* src = static_cast<const uint8_t*>(blockData(bottom_, images * in[1] * in[2] * in[3], 1, "forward"));
  auto* dst = static_cast<uint8_t*>(blockData(top_, images * out[1] * out[2] * out[3], 1, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const auto* w = static_cast<const uint8_t*>(kernel_->memory_);
  const auto* bias = bias_ != nullptr ? static_cast<const int32_t*>(bias_->memory_) : nullptr;
  const int64_t zi = requant_->input_zero_point, zw = requant_->weight_zero_point;
  auto store = [&](int64_t at, int64_t oc, int64_t sum) {
    dst[at] = requantizeToUInt8(static_cast<int32_t>(static_cast<uint32_t>(sum)), bias != nullptr ? bias[oc] : 0,
                                requant_->multiplier, requant_->shift, requant_->output_zero_point);
  };
  if (flattensInput()) {
    // Each image's C * H * W values, in order, against the kernel's as many input channels.
    const int64_t flat = k[1];
    for (int64_t n = 0; n < images; ++n) {
      for (int64_t oc = 0; oc < out[1]; ++oc) {
        int64_t sum = 0;
        for (int64_t i = 0; i < flat; ++i) sum += (src[n * flat + i] - zi) * (w[oc * flat + i] - zw);
        store(n * out[1] + oc, oc, sum);
      }
    }
    return 0;
  }
  for (int64_t n = 0; n < images; ++n) {
    for (int64_t oc = 0; oc < out[1]; ++oc) {
      for (int64_t oh = 0; oh < out[2]; ++oh) {
        for (int64_t ow = 0; ow < out[3]; ++ow) {
          int64_t sum = 0;
          for (int64_t ic = 0; ic < in[1]; ++ic) {
            for (int64_t ky = 0; ky < k[2]; ++ky) {
              const int64_t y = oh * strides_[2] - pads_[0] + ky * dilations_[2];
              if (y < 0 || y >= in[2]) continue;
              for (int64_t kx = 0; kx < k[3]; ++kx) {
                const int64_t x = ow * strides_[3] - pads_[3] + kx * dilations_[3];
                if (x < 0 || x >= in[3]) continue;
                sum += (src[((n * in[1] + ic) * in[2] + y) * in[3] + x] - zi) *
                       (w[((oc * k[1] + ic) * k[2] + ky) * k[3] + kx] - zw);
              }
            }
          }
          store(((n * out[1] + oc) * out[2] + oh) * out[3] + ow, oc, sum);
        }
      }
    }
  }
  return 0;
}

}  // namespace nolkllm
