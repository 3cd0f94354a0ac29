/*
 * Runs Depthwise on NC4HW4 fp32 data along two paths, chosen per forward by threeByThree. The 3x3
 * path uses per-worker scratch requested in resize and splits the batch's (image, block) planes
 * evenly over workers. Each worker passes its runs of planes within one image to
 * depthwise3x3PlanesFp32. The general path loops over images and, in parallel, over channel
 * blocks, computing border pixels by clipped windows and the interior by the row kernel. It then
 * adds the bias through the selected post-op, and both paths finish with the activation their
 * kernels did not apply.
 */
#include "inference/runtime/cpu/arm/fp32/depthwise_cpu_fp32.h"

#include <algorithm>

#include "base/utils/layout.h"
#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/arm/fp32/depthwise_3x3_fp32.h"
#include "inference/runtime/cpu/arm/fp32/depthwise_fp32.h"
#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

namespace {

// One channel block of one image: border pixels by windows, the interior by one row call.
void depthwiseBlock(float* dst, const float* src, const float* weights, const ConvGeometryFp32& g,
                    const ConvInteriorFp32& interior) {
  // A border pixel's window is cut by the input edge. convWindowTapsFp32 gives its first in-bounds
  // tap and the rows and columns left, so the weights are offset to that tap with the full kernel
  // row as their row stride.
  forEachBorderPixel(g, interior, [&](int64_t oy, int64_t ox) {
    const ConvWindowTapsFp32 t = convWindowTapsFp32(g, oy, ox);
    depthwiseWindowFp32ForNC4HW4(dst + (oy * g.out_w + ox) * 4, src + 4 * t.pixel,
                                 weights + 4 * (t.first_row * g.kernel_w + t.first_col), t.cols, t.rows, 4 * g.kernel_w,
                                 4 * g.dilation_w, 4 * g.in_w * g.dilation_h);
  });
  const int64_t width = interior.col_end - interior.col_begin;
  const int64_t height = interior.row_end - interior.row_begin;
  // The interior is empty when the border covers the whole plane.
  if (width <= 0 || height <= 0) return;
  const float* first =
      src + ((interior.row_begin * g.stride_h - g.pad_top) * g.in_w + interior.col_begin * g.stride_w - g.pad_left) * 4;
  depthwiseRowFp32ForNC4HW4(dst + (interior.row_begin * g.out_w + interior.col_begin) * 4, first, weights, width,
                            4 * g.stride_w, g.kernel_w, g.kernel_h, 4 * g.dilation_w, 4 * g.in_w * g.dilation_h, height,
                            4 * g.in_w * g.stride_h, 4 * g.out_w);
}

}  // namespace

DepthwiseCPUFP32::DepthwiseCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::DepthwiseParam& param, Runtime* runtime)
    : DepthwiseCPU(inputs, outputs, weights, param, runtime) {
  valid_ = valid_ && fusedActivationComputes(activation_);
  if (!valid_ || data_format_ != 1) return;
  const std::vector<int>& k = kernel_->dims_;
  if (k[0] != 1) {
    NOLK_LOGE_F("DepthwiseCPUFP32",
                "DepthwiseCPUFP32: kernel [%d, %d, %d, %d] has a channel multiplier; only 1 is "
                "computed.",
                k[0], k[1], k[2], k[3]);
    valid_ = false;
    return;
  }
  const int64_t blocks = channelBlocks(k[1], 4);
  // The 3x3 plane kernels read 4 bias floats per block and never take null, so an op without bias
  // gets zeros for every block.
  if (bias_ == nullptr) zero_bias_.assign(static_cast<size_t>(4 * blocks), 0.0f);
  // The weights must hold whole blocks of 4 channels, 4 * blocks * KH * KW floats. Example: 6
  // channels at 3x3 give 2 blocks and 72 floats.
  valid_ = weightData(kernel_, 4 * blocks * k[2] * k[3], "DepthwiseCPUFP32") != nullptr &&
           (bias_ == nullptr || biasData(bias_, k[1], "DepthwiseCPUFP32") != nullptr);
}

bool DepthwiseCPUFP32::threeByThree() const {
  const std::vector<int>& k = kernel_->dims_;
  return k[2] == 3 && k[3] == 3 && strides_[2] == strides_[3] && (strides_[2] == 1 || strides_[2] == 2) &&
         dilations_[2] == 1 && dilations_[3] == 1;
}

Depthwise3x3Plane DepthwiseCPUFP32::planeOf() const {
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  // pads_[0] and pads_[3] serve as the top and left pads, and strides_[2] as the single stride.
  return {in[2], in[3], out[2], out[3], pads_[0], pads_[3], strides_[2]};
}

int DepthwiseCPUFP32::resize() {
  if (const int result = DepthwiseCPU::resize(); result != 0) return result;
  // The size is reset so that a shape outside the 3x3 path does not keep an earlier size.
  scratch_size_ = 0;
  if (data_format_ != 1 || !threeByThree()) return 0;
  // There is one scratch slice per thread. Example: 8064 floats per worker and 4 threads give
  // 32256 floats, or 129024 bytes.
  const int64_t floats = depthwise3x3ScratchFloats(planeOf()) * std::max(1, num_of_threads_);
  scratch_size_ = static_cast<size_t>(floats) * sizeof(float);
  return scratch_size_ == 0 ? 0 : requestScratch(&scratch_, scratch_size_);
}

int DepthwiseCPUFP32::forwardThreeByThree(const Fp32Forward& f) {
  const Depthwise3x3Plane plane = planeOf();
  const int64_t scratch_floats = depthwise3x3ScratchFloats(plane);
  if (scratch_floats != 0 && !scratchHolds(&scratch_, scratch_size_)) {
    NOLK_LOGE_F("forward", "DepthwiseCPUFP32: no scratch of %zu bytes for the padded planes.", scratch_size_);
    return -1;
  }
  // The plane kernels fuse ReLU or ReLU6 only when the op has a bias. Otherwise they get
  // activation 0, plus the zero bias if there is none, and doActivation runs over the whole output
  // afterwards.
  const int fused = f.bias != nullptr && (activation_ == 1 || activation_ == 2) ? activation_ : 0;
  const float* bias = f.bias != nullptr ? f.bias : zero_bias_.data();
  const int64_t planes = f.images * f.out_blocks;
  int64_t threads = std::min<int64_t>(planes, num_of_threads_);
  // No more workers than the scratch has room for.
  if (scratch_floats != 0) threads = std::min<int64_t>(threads, scratch_size_ / (scratch_floats * sizeof(float)));
  const int workers = static_cast<int>(std::max<int64_t>(1, threads));
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int t = 0; t < workers; ++t) {
    float* scratch = scratch_floats != 0 ? static_cast<float*>(scratch_) + t * scratch_floats : nullptr;
    // Workers take contiguous chunks: 10 planes over 4 workers give [0,3), [3,6), [6,9) and
    // [9,10). A worker whose chunk starts past the end does nothing.
    const int64_t chunk = (planes + workers - 1) / workers, end = std::min(planes, (t + 1) * chunk);
    // The worker's planes, in runs within one image (a run's weights and biases follow each other).
    for (int64_t p = t * chunk, run = 0; p < end; p += run) {
      // Plane p is block p % out_blocks of image p / out_blocks. Example: with out_blocks 4,
      // planes [3,9) run as plane 3 alone, then planes 4..7, then plane 8.
      const int64_t b = p % f.out_blocks;
      run = std::min(end - p, f.out_blocks - b);
      // Input and output planes share one index, since each block convolves only its own channels.
      depthwise3x3PlanesFp32(f.dst + p * 4 * f.out_plane, f.src + p * 4 * f.in_plane, f.weights + 36 * b,
                             bias + 4 * b, run, plane, fused, scratch);
    }
  }
  if (fused != activation_) doActivation(activation_, f.dst, f.dst, top_->count_);
  return 0;
}

int DepthwiseCPUFP32::forward() {
  NOLK_LOGD("DepthwiseCPUFP32::forward");
  Fp32Forward f;
  if (!fp32Forward("DepthwiseCPUFP32", f)) return -1;
  if (threeByThree()) return forwardThreeByThree(f);
  const PostOpFp32 post_op = selectPostOpFp32(f.bias != nullptr, activation_);
  const ConvGeometryFp32 g = geometryFp32(f, 1);
  const ConvInteriorFp32 interior = convInteriorFp32(g);
  const int64_t block_weights = 4 * g.kernel_h * g.kernel_w;
  for (int64_t n = 0; n < f.images; ++n) {
    const float* src_image = f.src + n * f.in_blocks * 4 * f.in_plane;
    float* dst_image = f.dst + n * f.out_blocks * 4 * f.out_plane;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
    for (int64_t b = 0; b < f.out_blocks; ++b) {
      float* block = dst_image + b * 4 * f.out_plane;
      depthwiseBlock(block, src_image + b * 4 * f.in_plane, f.weights + b * block_weights, g, interior);
      // The window and row kernels write raw sums, so the bias is added per block here.
      if (f.bias != nullptr) post_op(block, f.bias + 4 * b, static_cast<size_t>(f.out_plane), 1);
    }
  }
  finishActivationFp32(f.bias != nullptr, activation_, f.dst, top_->count_);
  return 0;
}

}  // namespace nolkllm
