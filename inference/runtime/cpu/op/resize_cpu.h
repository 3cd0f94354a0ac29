// ResizeBilinear (op type 18) and ResizeNearestNeighbor (op type 77): the spatial size scaled by the
// model's factors, [N, C, H, W] -> [N, C, trunc(float(H) * s0), trunc(float(W) * s1)] (products truncated,
// not rounded).
#pragma once

#include <vector>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class ResizeCPU : public ClassicOperator {
 public:
  // The output shape above; -1 (logged) when a product does not fit an int.
  int resize() override;

 protected:
  // Parameter 0 `scale_factor` (entry 0 the height, entry 1 the width), parameter 1 `align_corners`.
  // Invalid (logged) unless both factors are finite and positive.
  ResizeCPU(const char* op_name, std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
            std::vector<Tensor*>& weights, const flatbuffers::Vector<float>* scale_factor, bool align_corners,
            Runtime* runtime);

  // The output shape for input shape `in`; empty when a product does not fit an int.
  std::vector<int> outputShape(const std::vector<int>& in) const;

  // For a leaf's forward: input and output shapes, the output checked against the rule above, and both
  // buffers in blocks of `block` channels (1 for NCHW) of `elem_size`-byte elements. False (logged for
  // `file`) when the output lacks the resized shape or a buffer is too small; true with null buffers
  // when there is nothing to compute.
  bool forwardBuffers(int block, int elem_size, const char* file, std::vector<int>& in, std::vector<int>& out,
                      const void*& src, void*& dst);

  std::vector<float> scale_factor;
  bool align_corners = false;
};

class ResizeBilinearCPU : public ResizeCPU {
 public:
  // Parameter 2: the half-pixel flag.
  ResizeBilinearCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                    std::vector<Tensor*>& weights, const lite::ResizeBilinearParam& param, Runtime* runtime);

 protected:
  bool half_pixel_ = false;
};

class ResizeNearestNeighborCPU : public ResizeCPU {
 public:
  ResizeNearestNeighborCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, const lite::ResizeNearestNeighborParam& param,
                           Runtime* runtime);
};

class ResizeBilinearCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

class ResizeNearestNeighborCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
