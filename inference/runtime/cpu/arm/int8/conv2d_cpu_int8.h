// The int8 leaf of Conv2d: per-channel requantisation (symmetric weights, per-channel scales) of NC8HW8
// data through the assembly kernels, or of NCHW data through a scalar loop. NC8HW8 roads, chosen on
// every resize for the current shapes and thread count:
// - 1x1 kernels with unit strides and no pads: the row path (Co >= Ho, or Ho * Wo <= 64 threads) or
//   the 8-pixel tile path;
// - the flattened fully-connected case: each image flattened into one row for the row kernels;
// - every other kernel (1x1 with strides or pads included): the general path (with a unit column stride
//   by runs of whole windows, over a zero-point-padded copy when it pads; inputs of at most 4
//   channels by 8-pixel tiles of their real taps).
// Weights are reordered and the input zero point folded into the bias once, at creation; a missing bias
// reads as zeros. Every image of a batch is computed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/runtime/cpu/arm/quant8/conv2d_cpu_8bit.h"
#include "inference/runtime/cpu/arm/int8/conv_nxn_int8.h"
#include "inference/runtime/cpu/op/quant_layer_utils.h"

namespace nolkllm {

class Conv2dCPUINT8 : public Conv2dCPU8Bit<int8_t> {
 public:
  // Builds the requantisation record and, for NC8HW8, the packed weights and biases; invalid (logged)
  // when a scale or zero point is unusable or a weight or bias tensor is shorter than what is read.
  Conv2dCPUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                const lite::Conv2dParam& param, Runtime* runtime);

  // The family's shape, then the road and its scratch for that shape.
  int resize() override;
  int forward() override;

 private:
  bool prepareBlocked();
  // The general road's shape for the current shapes.
  ConvNxNInt8 generalShape() const;
  // Whether the row road takes whole 8-pixel tiles through a tile kernel.
  bool rowsTakeTiles() const;
  // The tile road: with fewer output channels than rows.
  bool tilesPay(int64_t out_channels, int64_t height) const override;

  std::unique_ptr<RequantParams> requant_;
  std::vector<int32_t> z1_mla_q2_add_bias_;   // bias - zi * (sum of the channel's weights)
  std::vector<int8_t> kernel_tmp_int8_;       // output-major taps (general road)
  std::vector<int8_t> kernel_gemm_int8_;      // 16-deep steps (row and fully-connected roads)
  std::vector<int8_t> kernel_dot_tile_int8_;  // dot-product tile order (1x1 roads; runs of the general road)
  std::vector<int8_t> kernel_im2col_int8_;    // thin inputs: tile weights over the gathered taps
  std::vector<int8_t> kernel_im2col_dot_int8_;  // the same in dot-tile order (with dot products)
  ConvIm2colInt8 im2col_{};                   // the gathered-taps road of the current shape
  std::vector<int8_t> bottom_tmp_int8_;       // per-thread rows or tiles, or the padded image, of the road
};

}  // namespace nolkllm
