/*
 * Runs the int8 convolution leaf. The constructor builds the requantisation record and, for the
 * blocked layout, every packed weight order once. resize picks a road for the current shapes and
 * sizes one zero-filled scratch buffer for it. forward hands each image to the reference loop, the
 * general NxN path, the flattened row product or one of the two 1x1 paths. The scratch and the
 * gathered-taps record set in resize are read by forward, so resize must run again before forward
 * whenever shapes or thread count change.
 */
#include "inference/runtime/cpu/arm/int8/conv2d_cpu_int8.h"

#include <algorithm>

#include "inference/runtime/cpu/arm/quant8/conv_im2col_nc8hw8.h"
#include "inference/runtime/cpu/arm/quant8/conv_requant_record.h"
#include "inference/runtime/cpu/arm/int8/conv1x1_int8.h"
#include "inference/runtime/cpu/arm/int8/conv_int8_weights.h"
#include "inference/runtime/cpu/arm/int8/conv_nxn_int8.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"

namespace nolkllm {

Conv2dCPUINT8::Conv2dCPUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, const lite::Conv2dParam& param, Runtime* runtime)
    : Conv2dCPU8Bit(inputs, outputs, weights, param, runtime, "Conv2dCPUINT8") {
  if (!valid_) return;
  // kernel_->dims_[0] gives the channel count the record covers; a null record leaves the layer
  // invalid.
  requant_ = int8ConvRecord(bottom_, kernel_, top_, kernel_->dims_[0], nc8hw8_, leaf_);
  // The && chain short-circuits, so prepareBlocked runs only for data_format_ 3 and only once the
  // record and tensors have passed.
  valid_ = requant_ != nullptr && referenceTensorsReadable() && (data_format_ != 3 || prepareBlocked());
}

bool Conv2dCPUINT8::prepareBlocked() {
  const std::vector<int>& k = kernel_->dims_;
  const Int8ConvShape s = blockedShape();
  const int8_t* weights = blockedWeights(s);
  if (weights == nullptr) return false;
  // Each output channel gets bias - zi * (its weight sum); for example bias 100, zi 3 and weights
  // summing to 10 give 70.
  z1_mla_q2_add_bias_ = foldInputZeroPoint(weights, s, bias_int32_.data(), requant_->input_zero_point);
  kernel_tmp_int8_ = packOutputMajorTaps(weights, s);
  // The 16-deep steps exist only for single-tap kernels; otherwise kernel_gemm_int8_ stays empty.
  if (s.taps == 1) kernel_gemm_int8_ = packGemmSteps(weights, s);
  kernel_dot_tile_int8_ = packDotTile(weights, s);
  if (gathersTaps(k[1])) {
    kernel_im2col_int8_ = im2colWeights<int8_t>(weights, s.out_blocks, k[1], s.taps, 0);
    // The gathered weights count as one tap over im2colDepthBlocks input blocks, which is the
    // shape packDotTile then reorders.
    const Int8ConvShape gathered{s.out_blocks, im2colDepthBlocks(k[1], s.taps), 1};
    if (neon_dotprod_) kernel_im2col_dot_int8_ = packDotTile(kernel_im2col_int8_.data(), gathered);
  }
  return true;
}

ConvNxNInt8 Conv2dCPUINT8::generalShape() const {
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  ConvNxNInt8 c{blocks8(in[1]), blocks8(out[1]), in[2], in[3], out[2], out[3], k[2], k[3], strides_[2], strides_[3],
                dilations_[2], dilations_[3], pads_[0], pads_[3],
                static_cast<const int8_t*>(kernel_->memory_), kernel_tmp_int8_.data(), bias_int32_.data(),
                z1_mla_q2_add_bias_.data(), std::max(1, num_of_threads_), neon_dotprod_};
  // An empty dot-tile vector leaves the pointer null, which convNxNRuns reads as no runs.
  if (!kernel_dot_tile_int8_.empty()) c.dot_tile_weights = kernel_dot_tile_int8_.data();
  if (!kernel_im2col_int8_.empty()) c.im2col = &im2col_;
  return c;
}

// For example, 16 output channels over 32 rows take the tile road.
bool Conv2dCPUINT8::tilesPay(int64_t out_channels, int64_t height) const { return out_channels < height; }

bool Conv2dCPUINT8::rowsTakeTiles() const { return neon_dotprod_ || conv1x1PlainTilesPay(blocks8(kernel_->dims_[1])); }

int Conv2dCPUINT8::resize() {
  // At least one thread, so per-thread scratch is never sized at zero.
  const int T = std::max(1, num_of_threads_);
  const int result = resizeRoad(T);
  if (result != 0) return result;
  // The old scratch is dropped first; layouts other than 3 need none and leave it empty.
  bottom_tmp_int8_.clear();
  if (data_format_ != 3) return 0;
  const std::vector<int>& k = kernel_->dims_;
  size_t scratch = 0;
  if (road_ == Road::kFullyConnected) {
    scratch = conv1x1RowScratchBytes(blocks8(k[1]), 1);
  } else if (road_ == Road::kTiles) {
    scratch = conv1x1TileScratchBytes(blocks8(k[1]), T);
  } else if (road_ == Road::kRows) {
    scratch = conv1x1RowScratchBytes(blocks8(k[1]), T);
    // Whole 8-pixel tiles take a tile kernel (always with dot products, at small depths without);
    // their tiles follow the rows.
    if (rowsTakeTiles()) scratch += conv1x1TileScratchBytes(blocks8(k[1]), T);
  } else {
    // Runs read whole windows: a padded convolution reads a padded copy of the image.
    const ConvNxNInt8 g = generalShape();
    if (g.im2col != nullptr) {
      scratch = im2colScratchBytes(im2colDepthBlocks(k[1], static_cast<int64_t>(k[2]) * k[3]), T);
    } else if (convNxNTakesPaddedCopy(g)) {
      scratch = paddedImageBytes(g);
    }
  }
  // im2col_ is rebuilt after assign because assign may move the buffer, and the scratch pointer
  // must point into the new one.
  bottom_tmp_int8_.assign(scratch, 0);
  im2col_ = {k[1], kernel_im2col_int8_.data(), kernel_im2col_dot_int8_.data(), bottom_tmp_int8_.data()};
  return 0;
}

int Conv2dCPUINT8::forward() {
  NOLK_LOGD("Conv2dCPUINT8::forward begin");
  if (road_ == Road::kReference) {
    // Each sum is requantised with its own channel's multiplier and shift.
    return forwardReference(requant_->input_zero_point, 0, [this](int32_t sum, int32_t bias, int64_t oc) {
      return requantizeToInt8(sum, bias, requant_->multipliers[oc], requant_->shifts[oc], requant_->output_zero_point);
    });
  }
  Images im;
  if (!forwardImages(im)) return -1;
  const Int8Requant q{requant_->multipliers.data(), requant_->shifts.data(), requant_->input_zero_point,
                      requant_->output_zero_point};
  if (road_ == Road::kGeneral) {
    const ConvNxNInt8 c = generalShape();
    // The general path gets the padded-copy choice and the scratch that resize sized for it.
    return forwardGeneral(im, c, convNxNTakesPaddedCopy(c), bottom_tmp_int8_, requant_->input_zero_point,
                          [&](const int8_t* src, int8_t* dst, const ConvNxNInt8& g) {
                            convInt8ForNC8HW8(src, dst, g, q);
                          });
  }
  const int64_t weight_blocks = blocks8(kernel_->dims_[1]);
  const int T = std::max(1, num_of_threads_);
  // weight_blocks equals the blocks8(k[1]) used by resize, so the scratch offsets agree; tiles
  // stays null unless set below.
  Conv1x1Int8 c{weight_blocks, im.out_blocks, im.out_plane, im.out_channels, kernel_gemm_int8_.data(),
                z1_mla_q2_add_bias_.data(), static_cast<const int8_t*>(kernel_->memory_),
                kernel_dot_tile_int8_.data(), bias_int32_.data(), bottom_tmp_int8_.data(), T, neon_dotprod_};
  if (road_ == Road::kFullyConnected) {
    forwardFlattened(im, bottom_tmp_int8_.data(), [](int8_t a) { return a; },
                     [&](const int8_t* row, int8_t* dst) { gemmRowInt8(row, dst, 1, c, q); });
    return 0;
  }
  // The tiles start right after every thread's rows.
  if (road_ == Road::kRows && rowsTakeTiles()) c.tiles = c.scratch + conv1x1RowScratchBytes(weight_blocks, T);
  eachImage(im, [&](const int8_t* src, int8_t* dst) {
    if (road_ == Road::kTiles) {
      conv1x1Int8ForNC8HW8_8x8(src, dst, c, q);
    } else {
      conv1x1Int8ForNC8HW8Trans(src, dst, c, q);
    }
  });
  return 0;
}

}  // namespace nolkllm
