// The fp32 leaf of Conv2d on NC4HW4 data with weights pre-blocked in the model as 4x4 blocks
// [out block][in block][kh][kw][in lane][out lane]. Three roads: the 1x1 road (a matrix product, taken
// for 1x1 kernels without pads; a strided input is gathered into its packed tiles), the general road
// (over a padded copy of the image in scratch when the convolution pads: direct convolution, or the taps
// gathered into tiles for the GEMM kernels) and the flattened fully-connected case (each image flattened
// into scratch and convolved as one pixel).
#pragma once

#include "inference/runtime/cpu/op/conv2d_cpu.h"

namespace nolkllm {

class Conv2dCPUFP32 : public Conv2dCPU {
 public:
  // Checks that the weight and bias extents the roads read lie in their tensors (the runtime placed the
  // tensors inside the weights area), then plans the scratch; invalid (logged) otherwise.
  Conv2dCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                const lite::Conv2dParam& param, Runtime* runtime);

  // The family's shape, then the road and its scratch for that shape.
  int resize() override;
  int forward() override;

 private:
  // Chooses the road for the current shapes and requests the scratch it packs into. 0, or -4 without
  // an intermediate buffer when scratch is needed. A non-NC4HW4 operator changes nothing.
  int _initMemory();
  // The direct-convolution geometry of the current shapes.
  ConvGeometryFp32 geometryOfShapes() const;

  void* scratch_ = nullptr;
  size_t scratch_size_ = 0;
  // The general road gathers taps into packed tiles (convIm2colTakes); tile_threads_ of them follow
  // the padded copy in the scratch, from byte tiles_offset_.
  bool im2col_ = false;
  size_t tiles_offset_ = 0;
  int tile_threads_ = 0;
};

}  // namespace nolkllm
