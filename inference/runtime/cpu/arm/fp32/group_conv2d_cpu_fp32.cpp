/*
 * GroupConv2D on NC4HW4 data. The constructor checks the activation code and the weight extents.
 * resize rejects groups that split a channel block. forward computes each output block from its
 * group's input blocks with convOutputBlockFp32, adds the bias per block, then finishes the
 * activation over the whole output.
 */
#include "inference/runtime/cpu/arm/fp32/group_conv2d_cpu_fp32.h"

#include "base/utils/layout.h"
#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

GroupConv2DCPUFP32::GroupConv2DCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                       std::vector<Tensor*>& weights, const lite::GroupConv2DParam& param,
                                       Runtime* runtime)
    : GroupConv2DCPU(inputs, outputs, weights, param, runtime) {
  valid_ = valid_ && fusedActivationComputes(activation_);
  if (!valid_ || data_format_ != 1) return;
  const std::vector<int>& k = kernel_->dims_;
  const int64_t out_blocks = channelBlocks(k[0], 4);
  // The kernel holds 16 floats per (output block, input block) pair per tap. For example, dims [8,
  // 4, 3, 3] give 2 * 1 * 9 * 16 = 288 floats.
  const int64_t kernel_floats = 16 * out_blocks * channelBlocks(k[1], 4) * k[2] * k[3];
  valid_ = weightData(kernel_, kernel_floats, "GroupConv2DCPUFP32") != nullptr &&
           (bias_ == nullptr || biasData(bias_, k[0], "GroupConv2DCPUFP32") != nullptr);
}

int GroupConv2DCPUFP32::resize() {
  if (const int result = GroupConv2DCPU::resize(); result != 0) return result;
  const int in_channels = bottom_->dim(1), out_channels = top_->dim(1);
  // For example, 2 groups over 12 inputs gives 6 channels per group, which is not a multiple of 4,
  // so this returns -1.
  if (group_ > 1 && ((in_channels / group_) % 4 != 0 || (out_channels / group_) % 4 != 0)) {
    NOLK_LOGE_F("resize",
                "GroupConv2DCPUFP32: %d groups of %d input and %d output channels split channel blocks; "
                "each group must hold whole blocks of 4.",
                group_, in_channels / group_, out_channels / group_);
    return -1;
  }
  return 0;
}

int GroupConv2DCPUFP32::forward() {
  NOLK_LOGD("GroupConv2DCPUFP32::forward");
  // This returns before any output is written.
  if (activation_ > 2) {
    NOLK_LOGE_F("forward", "GroupConv2DCPUFP32: activation %d is not computed; only 0, 1 and 2 are.", activation_);
    return -2;
  }
  Fp32Forward f;
  if (!fp32Forward("GroupConv2DCPUFP32", f)) return -1;
  const PostOpFp32 post_op = selectPostOpFp32(f.bias != nullptr, activation_);
  const ConvGeometryFp32 g = geometryFp32(f, channelBlocks(kernel_->dims_[1], 4));
  const ConvInteriorFp32 interior = convInteriorFp32(g);
  // Whole blocks per group (resize checked), so group j starts at input block j * group_in_blocks.
  const int64_t group_in_blocks = group_ > 1 ? f.in_blocks / group_ : 0;
  const int64_t group_out_blocks = group_ > 1 ? f.out_blocks / group_ : f.out_blocks;
  // This is the span of one output block's weights, covering all taps and the kernel's input
  // blocks.
  const int64_t block_weights = 16 * g.kernel_h * g.kernel_w * g.in_blocks;
  for (int64_t n = 0; n < f.images; ++n) {
    const float* src_image = f.src + n * f.in_blocks * 4 * f.in_plane;
    float* dst_image = f.dst + n * f.out_blocks * 4 * f.out_plane;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
    // Threads split the output blocks, and each writes only its own block.
    for (int64_t oc = 0; oc < f.out_blocks; ++oc) {
      float* block = dst_image + oc * 4 * f.out_plane;
      const float* group_src = src_image + (oc / group_out_blocks) * group_in_blocks * 4 * f.in_plane;
      convOutputBlockFp32(block, group_src, f.weights + oc * block_weights, g, interior);
      // Without a bias, no per-block post-op runs, and the activation is left to
      // finishActivationFp32.
      if (f.bias != nullptr) post_op(block, f.bias + 4 * oc, static_cast<size_t>(f.out_plane), 1);
    }
  }
  finishActivationFp32(f.bias != nullptr, activation_, f.dst, top_->count_);
  return 0;
}

}  // namespace nolkllm
