// SpaceToBatchND (op type 28) and BatchToSpaceND (op type 27): pixels move between the spatial axes and
// the batch axis in blocks of bh x bw pixels. Space-to-batch zero-pads the image by `padding` (top,
// right, bottom, left) and splits it into bh * bw sub-sampled images that become extra batch entries;
// batch-to-space interleaves them back, drops `crops` (same order) and may add a bias and apply a fused
// activation. `block_shape` entry 1 is the block height bh, entry 0 the block width bw. fp32 only.
#pragma once

#include <vector>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

// Where batch entry m of the many-image side (bh * bw entries per image of the single-image side, block
// position q = m / images) takes its pixels: block row qh = q / bw, block column qw = q % bw. Pixel
// (h, w) of that entry is pixel (h * bh + qh - top, w * bw + qw - left) of the single image.
struct BatchSpaceGeometry {
  int bh = 1, bw = 1;
  int top = 0, right = 0, bottom = 0, left = 0;
};

class BatchSpaceCPU : public ClassicOperator {
 protected:
  // Reads `block_shape` (at least 2 entries, each 1 or more) and the 4 border entries (`padding` or
  // `crops`; all 0 when absent). Invalid (logged) otherwise.
  BatchSpaceCPU(const char* op_name, std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                std::vector<Tensor*>& weights, const flatbuffers::Vector<uint8_t>* border,
                const flatbuffers::Vector<uint8_t>* block, Runtime* runtime);

  // The output shape from input shape `in`; empty (logged) when it would be empty or too large.
  virtual std::vector<int> outputShape(const std::vector<int>& in) const = 0;
  int resize() override;

  std::vector<int> border_;       // `padding` or `crops`: top, right, bottom, left
  std::vector<int> block_shape;  // entry 0 the block width, entry 1 the block height
  BatchSpaceGeometry geometry_;
};

class SpaceToBatchNDCPU : public BatchSpaceCPU {
 public:
  SpaceToBatchNDCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                    std::vector<Tensor*>& weights, const lite::SpaceToBatchNDParam& param, Runtime* runtime);

 protected:
  // [N * bw * bh, C, (H + top + bottom) / bh, (W + left + right) / bw].
  std::vector<int> outputShape(const std::vector<int>& in) const override;
};

class BatchToSpaceNDCPU : public BatchSpaceCPU {
 public:
  // Parameters 0 crops, 1 block_shape, 2 activation (1..12, else none), 3 use bias (the bias is
  // weights[0], ceil(C/4) * 4 floats, checked by the leaf).
  BatchToSpaceNDCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                    std::vector<Tensor*>& weights, const lite::BatchToSpaceNDParam& param, Runtime* runtime);

 protected:
  // [N / bw / bh, C, H * bh - top - bottom, W * bw - left - right].
  std::vector<int> outputShape(const std::vector<int>& in) const override;

  Tensor* bias_ = nullptr;
  int activation_ = 0;
  bool has_bias_ = false;
};

class SpaceToBatchNDCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

class BatchToSpaceNDCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
