/*
 * Runs the fp32 2D convolution on NC4HW4 data. _initMemory picks the road from the shapes (1x1
 * product, fully connected over the flattened image, im2col tiles, or a general per-output-block
 * kernel), sizes the scratch and requests it. forward re-checks the scratch and reads from it a
 * flattened image or a padded copy at its start and the per-thread tiles from tiles_offset_. Bias
 * and activation go through post_op, through activations fused into the kernels, and through
 * finishActivationFp32.
 */
#include "inference/runtime/cpu/arm/fp32/conv2d_cpu_fp32.h"

#include <algorithm>
#include <cstring>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/arm/fp32/conv1x1_fp32.h"
#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/arm/fp32/conv_im2col_fp32.h"
#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

namespace {

// Floats a flattened image of `values` takes in scratch: whole blocks.
int64_t flatFloats(int64_t values) { return 4 * blocksOf(values); }

// Image n's values in NCHW order from its NC4HW4 blocks, the lanes past them zeroed (the scratch is
// shared and may hold anything).
void flattenImage(float* flat, const float* image, int64_t channels, int64_t plane) {
  // Channel c lives in block c / 4 at lane c % 4 and lands at c * plane + p. For example, channel
  // 5 reads lane 1 of block 1.
  for (int64_t c = 0; c < channels; ++c) {
    const float* block = image + (c / 4) * plane * 4 + c % 4;
    for (int64_t p = 0; p < plane; ++p) flat[c * plane + p] = block[p * 4];
  }
  const int64_t values = channels * plane;
  // The zeroed tail rounds the values up to whole blocks. For example, 3 channels of 5 pixels give
  // 15 values in 16 floats, one of them zeroed.
  std::memset(flat + values, 0, static_cast<size_t>(flatFloats(values) - values) * sizeof(float));
}

// Whether the taps can be gathered straight from the image `padded` describes: a padded copy holds
// every tap, and a convolution without pads reads only the image.
bool gathersFrom(const ConvPaddedFp32& padded, const ConvGeometryFp32& g) {
  return padded.padded || (g.pad_top <= 0 && g.pad_right <= 0 && g.pad_bottom <= 0 && g.pad_left <= 0);
}

}  // namespace

Conv2dCPUFP32::Conv2dCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, const lite::Conv2dParam& param, Runtime* runtime)
    : Conv2dCPU(inputs, outputs, weights, param, runtime) {
  // Only an NC4HW4 layer with a computable activation goes on to check its weights and scratch.
  valid_ = valid_ && fusedActivationComputes(activation_);
  if (!valid_ || data_format_ != 1) return;
  const std::vector<int>& k = kernel_->dims_;
  const int64_t out_blocks = blocksOf(k[0]);
  // There are 16 floats per pair of output and input blocks per kernel tap. For example, 8
  // outputs, 3 inputs and a 3x3 kernel give 2 * 1 * 9 * 16 = 288.
  const int64_t kernel_floats = 16 * out_blocks * blocksOf(k[1]) * k[2] * k[3];
  valid_ = weightData(kernel_, kernel_floats, "Conv2dCPUFP32") != nullptr &&
           (bias_ == nullptr || biasData(bias_, k[0], "Conv2dCPUFP32") != nullptr);
  if (!valid_) return;
  if (const int result = _initMemory(); result != 0) {
    NOLK_LOGE_F("Conv2dCPUFP32", "Conv2dCPUFP32 constructor _initMemory failed, res = %d", result);
    valid_ = false;
  }
}

ConvGeometryFp32 Conv2dCPUFP32::geometryOfShapes() const {
  Fp32Forward f;
  f.in = nchw(bottom_);
  f.out = nchw(top_);
  return geometryFp32(f, blocksOf(f.in[1]));
}

int Conv2dCPUFP32::_initMemory() {
  if (data_format_ != 1) return 0;
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  // The fully connected form takes priority over the 1x1 road.
  is_fully_connected_ = flattensInput() && out[2] == 1;
  conv1x1_ = !is_fully_connected_ && oneByOne();
  im2col_ = false;
  if (conv1x1_) {
    // The 1x1 scratch depends on the output plane and on whether the input is strided. It is zero
    // when the road never packs.
    scratch_size_ = conv1x1ScratchBytes(blocksOf(in[1]), static_cast<int64_t>(out[2]) * out[3], num_of_threads_,
                                        !pointwise());
  } else if (is_fully_connected_) {
    NOLK_LOGD("is fully_connected!");
    // Bytes for one flattened image rounded up to whole blocks. The same area is reused for every
    // image.
    scratch_size_ = static_cast<size_t>(flatFloats(static_cast<int64_t>(in[1]) * in[2] * in[3])) * sizeof(float);
  } else {
    // Padded convolutions read a padded copy of the image, so that border pixels take the row kernel
    // or the tiles of whole windows.
    const ConvGeometryFp32 g = geometryOfShapes();
    const ConvPaddedFp32 p = convPaddedFp32(g);
    // The padded copy takes 16 bytes, one block of four floats, per padded pixel per input block.
    scratch_size_ = p.padded ? static_cast<size_t>(16 * blocksOf(in[1]) * p.plane.out_h * p.plane.out_w) : 0;
    im2col_ = gathersFrom(p, g) && convIm2colTakes(p.geometry, in[1], blocksOf(k[0]));
    if (im2col_) {
      // The tiles start at the next 64-byte boundary after the padded copy, so a 100-byte copy
      // puts them at 128.
      tiles_offset_ = (scratch_size_ + 63) / 64 * 64;
      tile_threads_ = std::max(num_of_threads_, 1);
      // Each thread gets its own tile area.
      scratch_size_ = tiles_offset_ + static_cast<size_t>(convIm2colTileFloats(p.geometry)) * sizeof(float) *
                                          static_cast<size_t>(tile_threads_);
    }
  }
  return scratch_size_ == 0 ? 0 : requestScratch(&scratch_, scratch_size_);
}

int Conv2dCPUFP32::resize() {
  // The base resize runs first. The roads and scratch are then recomputed for the new shapes.
  if (const int result = Conv2dCPU::resize(); result != 0) return result;
  const int result = _initMemory();
  if (result != 0) NOLK_LOGE_F("resize", "Conv2dCPUFP32 resize _initMemory failed, res = %d", result);
  return result;
}

int Conv2dCPUFP32::forward() {
  NOLK_LOGD("Conv2dCPUFP32::forward %p", scratch_);
  Fp32Forward f;
  if (!fp32Forward("Conv2dCPUFP32", f)) return -1;
  const std::vector<int>& in = f.in;
  const int64_t images = f.images, in_blocks = f.in_blocks, out_blocks = f.out_blocks;
  const int64_t in_plane = f.in_plane, out_plane = f.out_plane;
  const float *src = f.src, *weights = f.weights, *bias = f.bias;
  float* dst = f.dst;
  const PostOpFp32 post_op = selectPostOpFp32(bias != nullptr, activation_);

  // The 1x1 road uses the scratch only when it needs some and the scratch is actually held.
  const bool scratch = conv1x1_ && scratch_size_ != 0 && scratchHolds(&scratch_, scratch_size_);
  // A strided input is gathered into the scratch; without it the general road computes the layer.
  if (conv1x1_ && (scratch || pointwise())) {
    // The weights carry no skip, and default steps mean a pointwise input. The scratch stays null
    // unless it was found above.
    Conv1x1Fp32 c{in_blocks, out_blocks, out_plane, 0, bias, post_op, nullptr, 0, conv1x1TileActivation(activation_)};
    if (scratch) {
      c.scratch = static_cast<float*>(scratch_);
      c.scratch_threads = num_of_threads_;
    }
    if (!pointwise()) c.steps = {strides_[2], strides_[3], f.out[3], in[3], in_plane};
    for (int64_t n = 0; n < images; ++n) {
      // num_of_threads_ is passed by reference, and conv1x1ImageFp32 may lower it for all later
      // calls.
      conv1x1ImageFp32(dst + n * out_blocks * 4 * out_plane, src + n * in_blocks * 4 * in_plane, weights, c,
                       num_of_threads_);
    }
  } else {
    ConvGeometryFp32 g = geometryFp32(f, in_blocks);
    const ConvPaddedFp32 padded = convPaddedFp32(g);
    // The fully connected form never uses the padded geometry.
    if (padded.padded && !is_fully_connected_) {
      // A padded convolution cannot run without its copy, so a missing scratch fails the layer.
      if (!scratchHolds(&scratch_, scratch_size_)) {
        NOLK_LOGE_F("forward", "Conv2dCPUFP32: no scratch of %zu bytes for the padded image.", scratch_size_);
        return -1;
      }
      g = padded.geometry;
    }
    if (is_fully_connected_) {
      if (!scratchHolds(&scratch_, scratch_size_)) {
        NOLK_LOGE_F("forward", "Conv2dCPUFP32: no scratch of %zu bytes for the flattened input.", scratch_size_);
        return -1;
      }
      const int64_t values = static_cast<int64_t>(in[1]) * in_plane;
      g = ConvGeometryFp32{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, blocksOf(values)};
    }
    // im2col_ was decided at init, and gathersFrom is re-checked against the geometry in use now.
    const bool gathered = im2col_ && !is_fully_connected_ && gathersFrom(padded, g);
    if (gathered && !scratchHolds(&scratch_, scratch_size_)) {
      NOLK_LOGE_F("forward", "Conv2dCPUFP32: no scratch of %zu bytes for the packed tiles.", scratch_size_);
      return -1;
    }
    ConvIm2colFp32 tiles{g, out_blocks, in[1] <= 3, bias, post_op, -1, nullptr, tile_threads_};
    if (gathered) {
      // The kernels clamp as they store only when there is a bias. Otherwise tile_activation stays
      // -1.
      if (bias != nullptr) tiles.tile_activation = conv1x1TileActivation(activation_);
      tiles.scratch = reinterpret_cast<float*>(static_cast<char*>(scratch_) + tiles_offset_);
    }
    const ConvInteriorFp32 interior = convInteriorFp32(g);
    const int64_t block_weights = 16 * g.kernel_h * g.kernel_w * g.in_blocks;
    for (int64_t n = 0; n < images; ++n) {
      const float* image = src + n * in_blocks * 4 * in_plane;
      if (is_fully_connected_) {
        // Each image is flattened into the start of the scratch before use.
        flattenImage(static_cast<float*>(scratch_), image, in[1], in_plane);
        image = static_cast<const float*>(scratch_);
      } else if (padded.padded) {
        auto* copy = static_cast<float*>(scratch_);
        const int64_t padded_plane = 4 * g.in_h * g.in_w;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
        for (int64_t b = 0; b < in_blocks; ++b) {
          // Each input block is padded into its own slice of the copy, so the blocks can run in
          // parallel.
          padPlanes(copy + b * padded_plane, image + b * 4 * in_plane, 1, 16, padded.plane, 0);
        }
        image = copy;
      }
      float* dst_image = dst + n * out_blocks * 4 * out_plane;
      if (gathered) {
        convIm2colImageFp32(dst_image, image, weights, tiles, num_of_threads_);
        continue;
      }
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
      // One output block per iteration. The bias step runs per block, and only when a bias exists.
      for (int64_t oc = 0; oc < out_blocks; ++oc) {
        float* block = dst_image + oc * 4 * out_plane;
        convOutputBlockFp32(block, image, weights + oc * block_weights, g, interior);
        if (bias != nullptr) post_op(block, bias + 4 * oc, static_cast<size_t>(out_plane), 1);
      }
    }
  }
  finishActivationFp32(bias != nullptr, activation_, dst, top_->count_);
  return 0;
}

}  // namespace nolkllm
