/*
 * Transposed 2D convolution on NC4HW4 fp32 data, done as a direct convolution. The constructor
 * rotates each kernel plane by 180 degrees. forward scatters the input pixels stride apart into a
 * zeroed expanded plane in scratch, then runs convOutputBlockFp32 over it with stride 1 and no
 * pads, then the bias post op and the activation. resize must request the scratch first; forward
 * refuses scratch too small for the current input.
 */
#include "inference/runtime/cpu/arm/fp32/deconv2d_cpu_fp32.h"

#include <cstdlib>
#include <cstring>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

namespace {

constexpr const char* kDeconvFp32File = "inference/runtime/cpu/arm/fp32/deconv2d_cpu_fp32";

}  // namespace

// Each (output block, input block) pair keeps its kh x kw plane of 16-float blocks with positions
// reversed in both axes: in a 3x3 kernel, tap (0, 0) moves to (2, 2). The 16 floats inside a block
// are copied unchanged.
std::vector<float> rotateDeconvKernelFp32(const float* kernel, int64_t out_blocks, int64_t in_blocks, int kh,
                                          int kw) {
  std::vector<float> rotated(static_cast<size_t>(out_blocks * in_blocks * kh * kw * 16));
  for (int64_t pair = 0; pair < out_blocks * in_blocks; ++pair) {
    for (int y = 0; y < kh; ++y) {
      for (int x = 0; x < kw; ++x) {
        const int64_t from = (pair * kh + y) * kw + x;
        const int64_t to = (pair * kh + kh - 1 - y) * kw + kw - 1 - x;
        std::memcpy(&rotated[static_cast<size_t>(to * 16)], kernel + from * 16, 16 * sizeof(float));
      }
    }
  }
  return rotated;
}

DeConv2DCPUFP32::DeConv2DCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, const lite::DeConv2DParam& param, Runtime* runtime)
    : DeConv2DCPU(inputs, outputs, weights, param, runtime) {
  // An activation this leaf cannot compute leaves the operator invalid.
  valid_ = valid_ && fusedActivationComputes(activation_);
  // Other data formats stay valid but plan no scratch, and forward fails for them.
  if (!valid_ || data_format_ != 1) return;
  const std::vector<int>& k = kernel_->dims_;
  const int64_t out_blocks = blocksOf(k[0]), in_blocks = blocksOf(k[1]);
  // The kernel must hold 16 floats per output block, input block and tap, with channel counts
  // rounded up to blocks.
  const float* kernel = weightData(kernel_, 16 * out_blocks * in_blocks * k[2] * k[3], "DeConv2DCPUFP32");
  valid_ = kernel != nullptr && (bias_ == nullptr || biasData(bias_, k[0], "DeConv2DCPUFP32") != nullptr);
  if (!valid_) return;
  if (intermediate_buffer_ == nullptr) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "intermediate_buffer_ is nullptr, cannot alloc temp memory!",
             kDeconvFp32File, "DeConv2DCPUFP32");
    valid_ = false;
    return;
  }
  rotated_kernel_ = rotateDeconvKernelFp32(kernel, out_blocks, in_blocks, k[2], k[3]);
}

size_t DeConv2DCPUFP32::scratchBytes() const {
  const int64_t images = std::llabs(static_cast<int64_t>(bottom_->dim(0)));
  // 16 bytes per expanded-plane pixel of each input block of each image: 4 floats of 4 bytes.
  return static_cast<size_t>(16 * images * blocksOf(bottom_->dim(1)) * expandedHeight() * expandedWidth());
}

int DeConv2DCPUFP32::resize() {
  if (const int result = DeConv2DCPU::resize(); result != 0) return result;
  if (data_format_ != 1) return 0;
  return requestScratch(&scratch_, scratchBytes());
}

int DeConv2DCPUFP32::forward() {
  NOLK_LOGD("DeConv2DCPUFP32::forward");
  if (data_format_ != 1) {
    NOLK_LOGE_F("forward", "DeConv2DCPUFP32: data format %d is not computed; only NC4HW4 is.", data_format_);
    return -1;
  }
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int64_t images = std::llabs(static_cast<int64_t>(in[0]));
  const int64_t in_blocks = blocksOf(in[1]), out_blocks = blocksOf(out[1]);
  const int64_t H = in[2], W = in[3], Ho = out[2], Wo = out[3];
  const int64_t EH = expandedHeight(), EW = expandedWidth();
  const size_t scratch_bytes = scratchBytes();
  // A shape changed since resize, or channel counts that disagree with the kernel, would reach
  // past the scratch or the weights.
  if (std::llabs(static_cast<int64_t>(out[0])) != images || in[1] != k[1] || out[1] != k[0] ||
      !scratchHolds(&scratch_, scratch_bytes)) {
    NOLK_LOGE_F("forward", "DeConv2DCPUFP32: the layer was not resized for input [%d, %d, %d, %d]; %zu bytes of "
                "scratch needed.", in[0], in[1], in[2], in[3], scratch_bytes);
    return -1;
  }
  const auto* src = static_cast<const float*>(blockData(bottom_, images * in_blocks * 4 * H * W, 4, "forward"));
  auto* dst = static_cast<float*>(blockData(top_, images * out_blocks * 4 * Ho * Wo, 4, "forward"));
  if (src == nullptr || dst == nullptr) return -1;

  // Input pixel (iy, ix) lands at (e - 1 - pad + iy * stride) of the expanded plane; pixels whose place
  // falls outside it only reach outputs the pads crop.
  auto* expanded = static_cast<float*>(scratch_);
  // The zeros fill the gaps between scattered pixels and the border; they are rewritten each call
  // because only input pixels are copied in.
  std::memset(expanded, 0, scratch_bytes);
  // Kernel extent minus one, less the leading pad: kernel 3, dilation 1, pad 1 give top 1, so with
  // stride 2 input rows 0, 1, 2 land at rows 1, 3, 5.
  const int64_t top = (k[2] - 1) * static_cast<int64_t>(dilations_[2]) - pads_[0];
  const int64_t left = (k[3] - 1) * static_cast<int64_t>(dilations_[3]) - pads_[3];
  const int64_t sh = strides_[2], sw = strides_[3];
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  // Each (image, input block) plane writes only its own part of the expanded buffer.
  for (int64_t plane = 0; plane < images * in_blocks; ++plane) {
    const float* s = src + plane * H * W * 4;
    float* e = expanded + plane * EH * EW * 4;
    for (int64_t iy = 0; iy < H; ++iy) {
      const int64_t ey = top + iy * sh;
      if (ey < 0 || ey >= EH) continue;
      for (int64_t ix = 0; ix < W; ++ix) {
        const int64_t ex = left + ix * sw;
        if (ex >= 0 && ex < EW) std::memcpy(e + (ey * EW + ex) * 4, s + (iy * W + ix) * 4, 4 * sizeof(float));
      }
    }
  }

  // Stride 1 and zero pads, because the expanded plane already holds the zeros the transposed
  // convolution needs.
  const ConvGeometryFp32 g{EH, EW, Ho, Wo, k[2], k[3], 1, 1, dilations_[2], dilations_[3], 0, 0, 0, 0, in_blocks};
  const ConvInteriorFp32 interior = convInteriorFp32(g);
  const int64_t block_weights = 16 * k[2] * k[3] * in_blocks;
  const float* bias = bias_ != nullptr ? static_cast<const float*>(bias_->memory_) : nullptr;
  const PostOpFp32 post_op = selectPostOpFp32(bias != nullptr, activation_);
  for (int64_t n = 0; n < images; ++n) {
    const float* image = expanded + n * in_blocks * EH * EW * 4;
    float* dst_image = dst + n * out_blocks * 4 * Ho * Wo;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
    for (int64_t ob = 0; ob < out_blocks; ++ob) {
      float* block = dst_image + ob * 4 * Ho * Wo;
      // Output block ob's rotated weights are one run of block_weights floats, the layout
      // convOutputBlockFp32 reads.
      convOutputBlockFp32(block, image, rotated_kernel_.data() + ob * block_weights, g, interior);
      if (bias != nullptr) post_op(block, bias + 4 * ob, static_cast<size_t>(Ho * Wo), 1);
    }
  }
  // Runs once over the whole output, top_->count_ floats, with the same bias flag and activation
  // the post op was chosen for.
  finishActivationFp32(bias != nullptr, activation_, dst, top_->count_);
  return 0;
}

}  // namespace nolkllm
