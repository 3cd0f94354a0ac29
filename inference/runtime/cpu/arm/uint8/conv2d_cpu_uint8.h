// The uint8 leaf of Conv2d: one multiplier and shift for the tensor, zero points for input, weights and
// output. NC8HW8 data goes through the assembly kernels on re-centred bytes, NCHW data through a scalar
// loop. NC8HW8 roads, chosen on every resize for the current shapes and thread count:
// - 1x1 kernels with unit strides and no pads: the GEMM path (Co >= Ho, or Ho * Wo <= 64 threads) or
//   the 8-pixel tile path;
// - the flattened fully-connected case: each image flattened into one row for the row kernel;
// - every other kernel (1x1 with strides or pads included): the general path (over a copy padded with
//   the input zero point when it pads, so that every pixel takes the window kernel; inputs of at most 4
//   channels by 8-pixel tiles of their real taps).
// The sum of (a - zi)(w - zw) is rebuilt from the re-centred products and zero-point terms; padding
// entries of the weights are set to zw in the leaf's copies so padding channels add nothing. A missing
// bias reads as zeros. Every image of a batch is computed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/runtime/cpu/arm/quant8/conv2d_cpu_8bit.h"
#include "inference/runtime/cpu/arm/uint8/conv_nxn_uint8.h"
#include "inference/runtime/cpu/op/quant_layer_utils.h"

namespace nolkllm {

class Conv2dCPUUINT8 : public Conv2dCPU8Bit<uint8_t> {
 public:
  // Builds the requantisation record and, for NC8HW8, the weight copies and channel terms; invalid
  // (logged) when a scale or zero point is unusable or a weight or bias tensor is shorter than read.
  Conv2dCPUUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                 const lite::Conv2dParam& param, Runtime* runtime);

  // The family's shape, then the road and its scratch for that shape.
  int resize() override;
  int forward() override;

 private:
  // The tile road: with fewer output channels than rows; with dot products, at one input block, or at
  // two with fewer output channels than rows.
  bool tilesPay(int64_t out_channels, int64_t height) const override;
  bool prepareBlocked();
  // The general road's shape for the current shapes.
  ConvNxNUInt8 generalShape();

  std::unique_ptr<UInt8RequantParams> requant_;
  int threads_ = 1;  // the thread count the scratch was planned for at the last resize
  std::vector<uint8_t> kernel_zw_uint8_;      // model order, padding entries = zw (border and tile paths)
  std::vector<int8_t> kernel_tmp_int8_;       // re-centred output-major taps (general path)
  std::vector<int8_t> kernel_gemm_int8_;      // re-centred 16-deep steps (1x1 GEMM path)
  std::vector<int32_t> z1_mla_q2_add_bias_;   // bias + (128 - zi) * sum of w' (+ z1_mla_z2 for larger kernels)
  int32_t z1_mla_z2 = 0;                      // K (128 - zi)(128 - zw)
  int32_t z1_mla_z2_in_terms_ = 0;            // the part of z1_mla_z2 already in z1_mla_q2_add_bias_
  std::vector<int32_t> z2_mla_q1_;            // per-pixel terms of one image
  std::vector<uint8_t> kernel_im2col_uint8_;  // thin inputs: tile weights over the gathered taps
  ConvIm2colUInt8 im2col_{};                  // the gathered-taps road of the current shape
  std::vector<int8_t> bottom_tmp_int8_;       // the image's re-centred rows (GEMM path), the flattened row
  std::vector<uint8_t> bottom_tmp_uint8_;     // per-thread tiles (tile path, gathered taps) or the padded image
};

}  // namespace nolkllm
