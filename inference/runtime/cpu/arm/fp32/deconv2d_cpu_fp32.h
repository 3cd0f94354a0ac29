// The fp32 leaf of DeConv2D on NC4HW4 data: the input is spread into a zeroed scratch plane (stride - 1
// zeros between pixels, e - 1 - pad before them, e the dilated kernel extent) and convolved at stride 1
// with the kernel rotated by 180 degrees, which is the transposed convolution. Bias and activation
// follow as post-op and activation pass.
#pragma once

#include <vector>

#include "inference/runtime/cpu/op/deconv2d_cpu.h"

namespace nolkllm {

// The model's kernel of 4x4 blocks [out block][in block][kh][kw][16] with both spatial axes reversed:
// block (ob, ib, y, x) of the result is block (ob, ib, kh - 1 - y, kw - 1 - x) of `kernel`.
std::vector<float> rotateDeconvKernelFp32(const float* kernel, int64_t out_blocks, int64_t in_blocks, int kh,
                                          int kw);

class DeConv2DCPUFP32 : public DeConv2DCPU {
 public:
  // Checks the kernel and bias extents and rotates the kernel. Invalid (logged) when they do not fit or
  // the op has no intermediate buffer for its scratch.
  // An activation code doActivation does not compute is refused here (fusedActivationComputes).
  DeConv2DCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                  std::vector<Tensor*>& weights, const lite::DeConv2DParam& param, Runtime* runtime);

  // The family's shape (its failure passed on), then the scratch for that shape:
  // 16 * N * ceil(Cin/4) * expanded height * expanded width bytes.
  int resize() override;
  // Every image. -1 (logged) for another layout, or scratch smaller than the shape needs.
  int forward() override;

 private:
  size_t scratchBytes() const;

  std::vector<float> rotated_kernel_;
  void* scratch_ = nullptr;
};

}  // namespace nolkllm
