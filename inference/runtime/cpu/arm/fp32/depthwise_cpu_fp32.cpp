#include "inference/runtime/cpu/arm/fp32/depthwise_cpu_fp32.h"

#include "base/utils/layout.h"
#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/arm/fp32/depthwise_fp32.h"
#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

namespace {

// One channel block of one image: border pixels by windows, the interior by one row call.
void depthwiseBlock(float* dst, const float* src, const float* weights, const ConvGeometryFp32& g,
                    const ConvInteriorFp32& interior) {
  forEachBorderPixel(g, interior, [&](int64_t oy, int64_t ox) {
    const ConvWindowTapsFp32 t = convWindowTapsFp32(g, oy, ox);
    depthwiseWindowFp32ForNC4HW4(dst + (oy * g.out_w + ox) * 4, src + 4 * t.pixel,
                                 weights + 4 * (t.first_row * g.kernel_w + t.first_col), t.cols, t.rows, 4 * g.kernel_w,
                                 4 * g.dilation_w, 4 * g.in_w * g.dilation_h);
  });
  const int64_t width = interior.col_end - interior.col_begin;
  const int64_t height = interior.row_end - interior.row_begin;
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
  valid_ = weightData(kernel_, 4 * blocks * k[2] * k[3], "DepthwiseCPUFP32") != nullptr &&
           (bias_ == nullptr || weightData(bias_, 4 * blocks, "DepthwiseCPUFP32") != nullptr);
}

int DepthwiseCPUFP32::forward() {
  NOLK_LOGD("DepthwiseCPUFP32::forward");
  Fp32Forward f;
  if (!fp32Forward("DepthwiseCPUFP32", f)) return -1;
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
      if (f.bias != nullptr) post_op(block, f.bias + 4 * b, static_cast<size_t>(f.out_plane), 1);
    }
  }
  finishActivationFp32(f.bias != nullptr, activation_, f.dst, top_->count_);
  return 0;
}

}  // namespace nolkllm
