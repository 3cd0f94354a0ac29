/*
 * Drives the uint8 2-D convolution. For NC8HW8, construction builds the requantisation record and
 * prepares the weight forms the roads use: bytes padded with the weight zero point, re-centred
 * int8 copies in output-major order and (for 1x1) GEMM order, an im2col form when taps are
 * gathered, and per-channel terms including the bias. resize picks the road and sizes only the
 * scratch that road uses. forward reads that road, threads_ and scratch, and dispatches to the
 * reference path, the general NxN path, the flattened row, or one of the two 1x1 paths per image.
 */
#include "inference/runtime/cpu/arm/uint8/conv2d_cpu_uint8.h"

#include <algorithm>

#include "inference/runtime/cpu/arm/quant8/conv_im2col_nc8hw8.h"
#include "inference/runtime/cpu/arm/quant8/conv_requant_record.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"
#include "inference/runtime/cpu/arm/uint8/conv1x1_uint8.h"
#include "inference/runtime/cpu/arm/uint8/conv_nxn_uint8.h"
#include "inference/runtime/cpu/arm/uint8/conv_uint8_weights.h"

namespace nolkllm {

Conv2dCPUUINT8::Conv2dCPUUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                               std::vector<Tensor*>& weights, const lite::Conv2dParam& param, Runtime* runtime)
    : Conv2dCPU8Bit(inputs, outputs, weights, param, runtime, "Conv2dCPUUINT8", __FILE__) {
  if (!valid_) return;
  requant_ = uint8ConvRecord(bottom_, kernel_, top_, leaf_);
  // For NC8HW8 the layer is valid only if prepareBlocked finds and packs the blocked weights;
  // other layouts need only the record and readable reference tensors.
  valid_ = requant_ != nullptr && referenceTensorsReadable() && (data_format_ != 3 || prepareBlocked());
}

bool Conv2dCPUUINT8::prepareBlocked() {
  const std::vector<int>& k = kernel_->dims_;
  const Int8ConvShape s = blockedShape();
  const uint8_t* weights = blockedWeights(s);
  if (weights == nullptr) return false;
  const int32_t zi = requant_->input_zero_point, zw = requant_->weight_zero_point;
  // Padding entries equal zw, so after the zero point is subtracted they contribute nothing.
  kernel_zw_uint8_ = weightsPaddedWithZeroPoint(weights, s, k[0], k[1], static_cast<uint8_t>(zw));
  std::vector<int8_t> recentred(kernel_zw_uint8_.size());
  recenterUInt8(kernel_zw_uint8_.data(), recentred.data(), recentred.size());
  // z1_mla_z2 = 8 * in_blocks * taps * (128 - zi) * (128 - zw), wrapped through uint32. For
  // example, one block, one tap and zi = zw = 0 give 8 * 128 * 128 = 131072.
  z1_mla_z2 = static_cast<int32_t>(static_cast<uint32_t>(8 * s.in_blocks * s.taps * (128 - zi) * (128 - zw)));
  NOLK_LOGD("bottom zero point = %d, kernel zero point = %d, z1_mla_z2 = %d", zi, zw, z1_mla_z2);
  // A 1x1 kernel's GEMM path adds z1_mla_z2 per pixel; larger kernels carry it in the channel terms.
  z1_mla_z2_in_terms_ = s.taps == 1 ? 0 : z1_mla_z2;
  // The channel terms fold in the bias and, only for kernels larger than 1x1, z1_mla_z2.
  z1_mla_q2_add_bias_ = uint8ChannelTerms(recentred, s, bias_int32_.data(), zi, z1_mla_z2_in_terms_);
  kernel_tmp_int8_ = packOutputMajorTaps(recentred.data(), s);
  // The GEMM step order is packed only for 1x1 kernels, the only ones the row paths take.
  if (s.taps == 1) kernel_gemm_int8_ = packGemmSteps(recentred.data(), s);
  if (gathersTaps(k[1])) {
    kernel_im2col_uint8_ =
        im2colWeights<uint8_t>(kernel_zw_uint8_.data(), s.out_blocks, k[1], s.taps, static_cast<uint8_t>(zw));
  }
  return true;
}

// With dot products the rows' 16-deep steps are half padding at one input block, and their per-pair work
// is shared by few products at two; counted under qemu (instructions per multiply-add, tiles / rows):
// 8 -> 48 at 48x48 0.68 / 0.85, 16 -> 8 at 48x48 0.56 / 0.75, 16 -> 96 at 24x24 0.49 / 0.41, 96 -> 16
// at 24x24 0.37 / 0.22.
bool Conv2dCPUUINT8::tilesPay(int64_t out_channels, int64_t height) const {
  const bool narrow = out_channels < height;
  // Without dot products, tiles win whenever output channels are fewer than the height. With them,
  // tiles win always at one input block, only when narrow at two, and never beyond.
  if (!neon_dotprod_) return narrow;
  const int64_t in_blocks = blocks8(kernel_->dims_[1]);
  return in_blocks == 1 || (in_blocks == 2 && narrow);
}

int Conv2dCPUUINT8::resize() {
  const int T = std::max(1, num_of_threads_);
  // resizeRoad chooses road_; a nonzero result is passed on unchanged.
  const int result = resizeRoad(T);
  if (result != 0) return result;
  // All scratch is dropped first, so only the road chosen now holds buffers.
  bottom_tmp_int8_.clear();
  bottom_tmp_uint8_.clear();
  z2_mla_q1_.clear();
  if (data_format_ != 3) return 0;
  threads_ = T;
  const std::vector<int> out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int64_t pixels = static_cast<int64_t>(out[2]) * out[3];
  if (road_ == Road::kFullyConnected) {
    // A single pixel's row, used for the flattened product.
    bottom_tmp_int8_.assign(conv1x1UInt8GemmScratchBytes(blocks8(k[1]), 1), 0);
  } else if (road_ == Road::kTiles) {
    bottom_tmp_uint8_.assign(conv1x1UInt8TileScratchBytes(blocks8(k[1]), T), 0);
  } else if (road_ == Road::kRows) {
    bottom_tmp_int8_.assign(conv1x1UInt8GemmScratchBytes(blocks8(k[1]), pixels), 0);
    z2_mla_q1_.assign(static_cast<size_t>(pixels), 0);
  } else if (!kernel_im2col_uint8_.empty()) {
    bottom_tmp_uint8_.assign(im2colScratchBytes(im2colDepthBlocks(k[1], static_cast<int64_t>(k[2]) * k[3]), T), 0);
    // im2col_ points into bottom_tmp_uint8_, so it stays valid only until that buffer is
    // reassigned by the next resize.
    im2col_ = {k[1], kernel_im2col_uint8_.data(), bottom_tmp_uint8_.data()};
  } else {
    z2_mla_q1_.assign(static_cast<size_t>(pixels), 0);
    const ConvNxNUInt8 g = generalShape();
    if (convTakesPaddedCopy(g)) bottom_tmp_uint8_.assign(paddedImageBytes(g), 0);
  }
  return 0;
}

int Conv2dCPUUINT8::forward() {
  NOLK_LOGD("Conv2dCPUUINT8::forward begin");
  if (road_ == Road::kReference) {
    return forwardReference(requant_->input_zero_point, requant_->weight_zero_point,
                            [this](int32_t sum, int32_t bias, int64_t) {
                              return requantizeToUInt8(sum, bias, requant_->multiplier, requant_->shift,
                                                       requant_->output_zero_point);
                            });
  }
  Images im;
  if (!forwardImages(im)) return -1;
  const UInt8Requant q{requant_->input_zero_point, requant_->weight_zero_point, requant_->output_zero_point,
                       requant_->multiplier, requant_->shift};
  if (road_ == Road::kGeneral) {
    const ConvNxNUInt8 c = generalShape();
    // A padded copy is made only when there is no im2col form and the shape calls for one.
    return forwardGeneral(im, c, c.im2col == nullptr && convTakesPaddedCopy(c), bottom_tmp_uint8_,
                          requant_->input_zero_point, [&](const uint8_t* src, uint8_t* dst, const ConvNxNUInt8& g) {
                            convUInt8ForNC8HW8(src, dst, g, q);
                          });
  }
  const bool tiles = road_ == Road::kTiles;
  // The scratch is the raw tile buffer on the tile road and the re-centred row buffer otherwise.
  const Conv1x1UInt8 c{blocks8(kernel_->dims_[1]), im.out_blocks, im.out_plane, im.out_channels,
                       kernel_gemm_int8_.data(), z1_mla_q2_add_bias_.data(), z1_mla_z2, z2_mla_q1_.data(),
                       kernel_zw_uint8_.data(), bias_int32_.data(),
                       tiles ? static_cast<void*>(bottom_tmp_uint8_.data()) : static_cast<void*>(bottom_tmp_int8_.data()),
                       threads_, neon_dotprod_};
  if (road_ == Road::kFullyConnected) {
    // The row holds re-centred bytes.
    forwardFlattened(im, bottom_tmp_int8_.data(), [](uint8_t a) { return static_cast<int8_t>(a ^ 0x80); },
                     [&](const int8_t* row, uint8_t* dst) { gemmRowUInt8(row, dst, c, q); });
    return 0;
  }
  eachImage(im, [&](const uint8_t* src, uint8_t* dst) {
    if (tiles) {
      conv1x1UInt8ForNC8HW8Tile8x8(src, dst, c, q);
    } else {
      conv1x1UInt8ForNC8HW8Trans(src, dst, c, q);
    }
  });
  return 0;
}

// The general road's pixel correction is z1_mla_z2 minus the part already in the channel terms,
// wrapped through uint32; it is 0 whenever taps exceed one.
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

}  // namespace nolkllm
