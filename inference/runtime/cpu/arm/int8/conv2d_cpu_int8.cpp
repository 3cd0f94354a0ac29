#include "inference/runtime/cpu/arm/int8/conv2d_cpu_int8.h"

#include <algorithm>
#include <cstring>

#include "inference/runtime/cpu/arm/conv_requant_record.h"
#include "inference/runtime/cpu/arm/conv_tensor_bytes.h"
#include "inference/runtime/cpu/arm/int8/conv1x1_int8.h"
#include "inference/runtime/cpu/arm/int8/conv_int8_weights.h"
#include "inference/runtime/cpu/arm/int8/conv_nxn_int8.h"
#include "inference/runtime/cpu/arm/nc8hw8.h"
#include "inference/runtime/cpu/arm/requantize.h"

namespace nolkllm {

namespace {

constexpr const char* kFunc = "Conv2dCPUINT8";

int64_t blocks8(int64_t channels) { return (channels + 7) / 8; }

}  // namespace

Conv2dCPUINT8::Conv2dCPUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, const lite::Conv2dParam& param, Runtime* runtime)
    : Conv2dCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_) return;
  valid_ = false;
  requant_ = int8ConvRecord(bottom_, kernel_, top_, kernel_->dims_[0], nc8hw8_, kFunc);
  if (requant_ == nullptr) return;
  if (data_format_ == 0) {
    const std::vector<int>& k = kernel_->dims_;
    valid_ = convTensorBytes(kernel_, static_cast<int64_t>(k[0]) * k[1] * k[2] * k[3], 1, kFunc, "kernel") != nullptr &&
             (bias_ == nullptr || convTensorBytes(bias_, k[0], 4, kFunc, "bias") != nullptr);
    return;
  }
  valid_ = data_format_ != 3 || prepareBlocked();
}

bool Conv2dCPUINT8::prepareBlocked() {
  const std::vector<int>& k = kernel_->dims_;
  const Int8ConvShape s{blocks8(k[0]), blocks8(k[1]), static_cast<int64_t>(k[2]) * k[3]};
  const auto* weights =
      static_cast<const int8_t*>(convTensorBytes(kernel_, s.out_blocks * s.in_blocks * s.taps * 64, 1, kFunc, "kernel"));
  if (weights == nullptr) return false;
  bias_int32_.assign(static_cast<size_t>(8 * s.out_blocks), 0);
  if (bias_ != nullptr) {
    const void* bias = convTensorBytes(bias_, 8 * s.out_blocks, 4, kFunc, "bias");
    if (bias == nullptr) return false;
    std::memcpy(bias_int32_.data(), bias, bias_int32_.size() * sizeof(int32_t));
  }
  z1_mla_q2_add_bias_ = foldInputZeroPoint(weights, s, bias_int32_.data(), requant_->input_zero_point);
  kernel_tmp_int8_ = packOutputMajorTaps(weights, s);
  if (s.taps == 1) kernel_gemm_int8_ = packGemmSteps(weights, s);
  kernel_dot_tile_int8_ = packDotTile(weights, s);
  return true;
}

ConvNxNInt8 Conv2dCPUINT8::generalShape() const {
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  ConvNxNInt8 c{blocks8(in[1]), blocks8(out[1]), in[2], in[3], out[2], out[3], k[2], k[3], strides_[2], strides_[3],
                dilations_[2], dilations_[3], pads_[0], pads_[3],
                static_cast<const int8_t*>(kernel_->memory_), kernel_tmp_int8_.data(), bias_int32_.data(),
                z1_mla_q2_add_bias_.data(), std::max(1, num_of_threads_), neon_dotprod_};
  if (!kernel_dot_tile_int8_.empty()) c.dot_tile_weights = kernel_dot_tile_int8_.data();
  return c;
}

bool Conv2dCPUINT8::rowsTakeTiles() const { return neon_dotprod_ || conv1x1PlainTilesPay(blocks8(kernel_->dims_[1])); }

int Conv2dCPUINT8::resize() {
  const int result = Conv2dCPU::resize();
  if (result != 0) return result;
  road_ = data_format_ == 0 ? Road::kReference : Road::kNone;
  bottom_tmp_int8_.clear();
  if (data_format_ != 3) return 0;
  const std::vector<int> out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int T = std::max(1, num_of_threads_);
  is_fully_connected_ = flattensInput() && out[2] == 1;
  conv1x1_ = !is_fully_connected_ && pointwise();
  size_t scratch = 0;
  if (is_fully_connected_) {
    NOLK_LOGD("is fully_connected!");
    road_ = Road::kFullyConnected;
    scratch = conv1x1RowScratchBytes(blocks8(k[1]), 1);
  } else if (conv1x1_ && out[1] < out[2] && static_cast<int64_t>(out[2]) * out[3] > 64 * T) {
    road_ = Road::kTiles;
    scratch = conv1x1TileScratchBytes(blocks8(k[1]), T);
  } else if (conv1x1_) {
    road_ = Road::kRows;
    scratch = conv1x1RowScratchBytes(blocks8(k[1]), T);
    // Whole 8-pixel tiles take a tile kernel (always with dot products, at small depths without);
    // their tiles follow the rows.
    if (rowsTakeTiles()) scratch += conv1x1TileScratchBytes(blocks8(k[1]), T);
  } else {
    road_ = Road::kGeneral;
    // Runs read whole windows: a padded convolution reads a padded copy of the image.
    const ConvNxNInt8 g = generalShape();
    if (convNxNTakesPaddedCopy(g)) {
      const PlanePadding p = convNxNPadding(g);
      scratch = static_cast<size_t>(g.in_blocks * p.out_h * p.out_w * 8);
    }
  }
  bottom_tmp_int8_.assign(scratch, 0);
  return 0;
}

int Conv2dCPUINT8::forward() {
  NOLK_LOGD("Conv2dCPUINT8::forward begin");
  if (road_ == Road::kReference) return forwardReference();
  if (road_ == Road::kNone) {
    NOLK_LOGE_F("forward", "Conv2dCPUINT8: data format %d is not computed; only NC8HW8 and NCHW are.", data_format_);
    return -1;
  }
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int64_t images = std::abs(in[0]);
  const int64_t in_blocks = blocks8(in[1]), out_blocks = blocks8(out[1]);
  const int64_t in_image = in_blocks * in[2] * in[3] * 8, out_image = out_blocks * out[2] * out[3] * 8;
  const auto* src = static_cast<const int8_t*>(blockData(bottom_, images * in_image, 1, "forward"));
  auto* dst = static_cast<int8_t*>(blockData(top_, images * out_image, 1, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const Int8Requant q{requant_->multipliers.data(), requant_->shifts.data(), requant_->input_zero_point,
                      requant_->output_zero_point};
  const int T = std::max(1, num_of_threads_);
  if (road_ == Road::kGeneral) {
    const ConvNxNInt8 c = generalShape();
    const bool padded_copy = convNxNTakesPaddedCopy(c);
    const PlanePadding padding = convNxNPadding(c);
    if (padded_copy && bottom_tmp_int8_.size() < static_cast<size_t>(in_blocks * padding.out_h * padding.out_w * 8)) {
      NOLK_LOGE_F("forward", "Conv2dCPUINT8: no scratch for the padded image.");
      return -1;
    }
    for (int64_t n = 0; n < images; ++n) {
      if (!padded_copy) {
        convInt8ForNC8HW8(src + n * in_image, dst + n * out_image, c, q);
        continue;
      }
      padPlanes(bottom_tmp_int8_.data(), src + n * in_image, in_blocks, 8, padding,
                static_cast<uint8_t>(requant_->input_zero_point));
      convInt8ForNC8HW8(bottom_tmp_int8_.data(), dst + n * out_image, convNxNOverPadded(c), q);
    }
    return 0;
  }
  const int64_t weight_blocks = blocks8(k[1]);
  Conv1x1Int8 c{weight_blocks, out_blocks, static_cast<int64_t>(out[2]) * out[3], out[1], kernel_gemm_int8_.data(),
                z1_mla_q2_add_bias_.data(), static_cast<const int8_t*>(kernel_->memory_),
                kernel_dot_tile_int8_.data(), bias_int32_.data(), bottom_tmp_int8_.data(), T, neon_dotprod_};
  if (road_ == Road::kFullyConnected) {
    // Each image's C * H * W values in NCHW order form one row; its tail past them stays zero.
    const int64_t plane = static_cast<int64_t>(in[2]) * in[3];
    int8_t* row = bottom_tmp_int8_.data();
    for (int64_t n = 0; n < images; ++n) {
      flattenNC8HW8(src + n * in_image, in[1], plane, row, [](int8_t a) { return a; });
      gemmRowInt8(row, dst + n * out_image, 1, c, q);
    }
    return 0;
  }
  if (road_ == Road::kRows && rowsTakeTiles()) c.tiles = c.scratch + conv1x1RowScratchBytes(weight_blocks, T);
  for (int64_t n = 0; n < images; ++n) {
    if (road_ == Road::kTiles) {
      conv1x1Int8ForNC8HW8_8x8(src + n * in_image, dst + n * out_image, c, q);
    } else {
      conv1x1Int8ForNC8HW8Trans(src + n * in_image, dst + n * out_image, c, q);
    }
  }
  return 0;
}

int Conv2dCPUINT8::forwardReference() {
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int64_t images = std::abs(in[0]);
  const auto* src = static_cast<const int8_t*>(blockData(bottom_, images * in[1] * in[2] * in[3], 1, "forward"));
  auto* dst = static_cast<int8_t*>(blockData(top_, images * out[1] * out[2] * out[3], 1, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const auto* w = static_cast<const int8_t*>(kernel_->memory_);
  const auto* bias = bias_ != nullptr ? static_cast<const int32_t*>(bias_->memory_) : nullptr;
  const int32_t zi = requant_->input_zero_point;
  auto store = [&](int64_t at, int64_t oc, int64_t sum) {
    dst[at] = requantizeToInt8(static_cast<int32_t>(static_cast<uint32_t>(sum)), bias != nullptr ? bias[oc] : 0,
                               requant_->multipliers[oc], requant_->shifts[oc], requant_->output_zero_point);
  };
  if (flattensInput()) {
    // Each image's C * H * W values, in order, against the kernel's as many input channels.
    const int64_t flat = k[1];
    for (int64_t n = 0; n < images; ++n) {
      for (int64_t oc = 0; oc < out[1]; ++oc) {
        int64_t sum = 0;
        for (int64_t i = 0; i < flat; ++i) sum += (src[n * flat + i] - zi) * w[oc * flat + i];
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
                sum += (src[((n * in[1] + ic) * in[2] + y) * in[3] + x] - zi) * w[((oc * k[1] + ic) * k[2] + ky) * k[3] + kx];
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
