// What the three convolution families (Conv2d, Depthwise, GroupConv2D) share: the kernel and bias
// tensors, pads/strides/dilations with their defaults and checks, and the output-size rule of `resize`
// per source framework.
#pragma once

#include <vector>

#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

// One spatial axis of a convolution: input size, kernel size, stride and dilation, and the pads before
// and after (rewritten by the implicit-padding rule).
struct ConvAxis {
  int in = 0;
  int kernel = 1;
  int stride = 1;
  int dilation = 1;
  int pad_before = 0;
  int pad_after = 0;
};

// The output size of one axis, with the dilated kernel extent (kernel - 1) * dilation + 1:
// - caffe, pytorch and onnx (framework ids 1 to 3): (in + pads - extent) / stride + 1, pads kept;
// - other frameworks with implicit ("same") padding: ceil(in / stride), the total padding (never below
//   0) split with the extra one after;
// - other frameworks otherwise: (in + 1 - extent) / stride, truncating.
// 0 or less when the axis cannot hold one window.
int convOutputSize(int framework_id, bool same, ConvAxis& axis);

class ConvolutionCPU : public ClassicOperator {
 public:
  int resize() override = 0;

 protected:
  // The parameters every family reads; vectors absent from the table take their defaults (pads 0,
  // strides and dilations 1). The operator stays invalid (logged) when a vector has fewer than 4 entries,
  // a stride or dilation is 0, the kernel tensor is missing or not 4-D, or the bias flag has no bias.
  struct Params {
    const flatbuffers::Vector<uint8_t>* pads;
    const flatbuffers::Vector<uint8_t>* strides;
    const flatbuffers::Vector<uint8_t>* dilations;
    int activation;
    bool use_bias;
    bool same;
  };
  ConvolutionCPU(const char* op_name, std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                 std::vector<Tensor*>& weights, const Params& params, Runtime* runtime);

  template <class Param>
  static Params readParams(const Param& p, bool same) {
    return {p.pads(), p.strides(), p.dilations(), p.activation(), p.use_bias(), same};
  }

  // Output [N, out_channels, Ho, Wo] by convOutputSize, the pads rewritten for implicit padding; an
  // axis without a window is refused with -1 (logged).
  int resizeConvolution(int out_channels);

  // What an fp32 forward on NC4HW4 data reads and writes for the current shapes: images (from the
  // output), channel blocks and planes of the input and output, their data, the kernel and the bias
  // (null without one).
  struct Fp32Forward {
    std::vector<int> in, out;
    int64_t images, in_blocks, out_blocks, in_plane, out_plane;
    const float* src;
    float* dst;
    const float* weights;
    const float* bias;
  };
  // False (logged for `leaf`) for a layout other than NC4HW4 or feature maps without that memory.
  bool fp32Forward(const char* leaf, Fp32Forward& f) const;
  // The direct-convolution geometry of `f` with `in_blocks` input blocks per output block.
  ConvGeometryFp32 geometryFp32(const Fp32Forward& f, int64_t in_blocks) const;

  Tensor* kernel_ = nullptr;
  Tensor* bias_ = nullptr;
  bool use_bias_ = false;
  bool same_ = false;
  int activation_ = 0;
  std::vector<int> pads_{0, 0, 0, 0};  // top, right, bottom, left
  std::vector<int> strides_{1, 1, 1, 1};
  std::vector<int> dilations_{1, 1, 1, 1};
  int quant_type_ = 0;
  bool nc8hw8_ = false;
};

}  // namespace nolkllm
