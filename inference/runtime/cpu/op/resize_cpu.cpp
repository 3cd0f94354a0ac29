/*
 * Shape logic shared by the two resize operators, plus their creators. The base constructor copies
 * the two scale factors and marks the operator invalid unless both are finite and positive;
 * outputShape scales H and W by them, and resize publishes that shape. At forward, forwardBuffers
 * lets a leaf re-derive the shape, check the output still has it and fetch both blocked buffers.
 * The two leaf constructors only add their own flag and debug logging.
 */
#include "inference/runtime/cpu/op/resize_cpu.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/utils/layout.h"
#include "inference/runtime/cpu/op/blocked_channels.h"

#include "inference/runtime/cpu/arm/fp32/resize_cpu_fp32.h"
#include "inference/runtime/cpu/arm/int8/resize_cpu_int8.h"
#include "inference/runtime/cpu/arm/uint8/resize_cpu_uint8.h"

namespace nolkllm {

namespace {

constexpr const char* kResizeFile = "inference/runtime/cpu/op/resize_cpu";

// trunc(float(extent) * factor), or -1 when it does not fit an int.
int scaledExtent(int extent, float factor) {
  // The product is in float and the bound is the largest float below 2^31, so the cast below is
  // defined; a NaN fails both comparisons and yields -1.
  const float product = static_cast<float>(extent) * factor;
  if (!(product > -1.0f && product < 2147483520.0f)) return -1;  // the largest float below 2^31
  // Truncation toward zero: extent 7 with factor 1.5 gives 10.5 and then 10, and products in (-1,
  // 0) give 0.
  return static_cast<int>(product);
}

}  // namespace

Operator* ResizeBilinearCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                           std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                           Runtime* runtime) {
  return createClassicLeaf<lite::ResizeBilinearParam, ResizeBilinearCPUFP32, ResizeBilinearCPUUINT8,
                           ResizeBilinearCPUINT8>(kResizeFile, "ResizeBilinearCPUCreator", inputs, outputs, weights,
                                                  layer, runtime);
}

Operator* ResizeNearestNeighborCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                                  std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                                  Runtime* runtime) {
  return createClassicLeaf<lite::ResizeNearestNeighborParam, ResizeNearestNeighborCPUFP32,
                           ResizeNearestNeighborCPUUINT8, ResizeNearestNeighborCPUINT8>(
      kResizeFile, "ResizeNearestNeighborCPUCreator", inputs, outputs, weights, layer, runtime);
}

ResizeCPU::ResizeCPU(const char* op_name, std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, const flatbuffers::Vector<float>* factors, bool align,
                     Runtime* runtime)
    : ClassicOperator(op_name, inputs, outputs, weights, runtime), align_corners(align) {
  // Absent factors leave the vector empty, which fails the size check below.
  if (factors != nullptr) scale_factor.assign(factors->begin(), factors->end());
  // An operator already marked invalid keeps its earlier error and skips this check.
  if (!valid_) return;
  if (scale_factor.size() < 2 || !std::isfinite(scale_factor[0]) || !std::isfinite(scale_factor[1]) ||
      scale_factor[0] <= 0.0f || scale_factor[1] <= 0.0f) {
    NOLK_LOGE_F("create", "%s: invalid parameters, scale_factor needs two positive entries, got %d.", op_name,
                static_cast<int>(scale_factor.size()));
    valid_ = false;
  }
}

std::vector<int> ResizeCPU::outputShape(const std::vector<int>& in) const {
  const int h = scaledExtent(in[2], scale_factor[0]);
  const int w = scaledExtent(in[3], scale_factor[1]);
  // The empty shape is how both resize and forwardBuffers learn of the overflow.
  if (h < 0 || w < 0) return {};
  return {in[0], in[1], h, w};
}

bool ResizeCPU::forwardBuffers(int block, int elem_size, const char* file, std::vector<int>& in,
                               std::vector<int>& out, const void*& src, void*& dst) {
  // Nulled first so every early false return leaves both buffers null.
  src = nullptr;
  dst = nullptr;
  in = nchw(bottom_);
  out = outputShape(in);
  // If the input changed shape after resize, the output no longer matches and the forward is
  // refused.
  if (out.empty() || !outputHasShape(top_, out, file, "forward", op_name_)) return false;
  const int N = std::abs(in[0]);
  // A zero extent anywhere means nothing to compute: true with null buffers, so the leaf must test
  // for null before touching data.
  if (N <= 0 || in[1] <= 0 || in[2] <= 0 || in[3] <= 0 || out[2] <= 0 || out[3] <= 0) return true;
  // Both counts use the input's batch and channels, since the resize changes only H and W.
  src = blockData(bottom_, ncxhwxCount(N, in[1], in[2], in[3], block), elem_size, "forward");
  dst = blockData(top_, ncxhwxCount(N, in[1], out[2], out[3], block), elem_size, "forward");
  // A null from either blockData call fails the forward.
  return src != nullptr && dst != nullptr;
}

int ResizeCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty()) {
    NOLK_LOGE_F("resize", "%s: input %d x %d scaled by %f %f does not fit.", op_name_, in[2], in[3],
                scale_factor[0], scale_factor[1]);
    return -1;
  }
  return setOutputShape(top_, out);
}

ResizeBilinearCPU::ResizeBilinearCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::ResizeBilinearParam& param,
                                     Runtime* runtime)
    : ResizeCPU("ResizeBilinearCPU", inputs, outputs, weights, param.scale_factor(), param.align_corners(), runtime),
      half_pixel_(param.param_2()) {
  // Guarded because an invalid operator may hold fewer than two factors.
  if (valid_) NOLK_LOGD("ResizeBilinearCPU scale_factor: %f %f.", scale_factor[0], scale_factor[1]);
}

ResizeNearestNeighborCPU::ResizeNearestNeighborCPU(std::vector<FeatureMap*>& inputs,
                                                   std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                                                   const lite::ResizeNearestNeighborParam& param, Runtime* runtime)
    : ResizeCPU("ResizeNearestNeighborCPU", inputs, outputs, weights, param.scale_factor(), param.align_corners(),
                runtime) {
  // Same guard: the factors are indexed only when the constructor's check passed.
  if (!valid_) return;
  NOLK_LOGD("ResizeNearestNeighborCPU scale_factor: %f %f.", scale_factor[0], scale_factor[1]);
  NOLK_LOGD("ResizeNearestNeighborCPU: align_corners: %u.", align_corners ? 1u : 0u);
}

}  // namespace nolkllm
