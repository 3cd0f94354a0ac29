// The general (NxN) path of the uint8 NC8HW8 convolution for one image. A pixel whose whole (dilated)
// window lies in the input goes through the window kernel on re-centred bytes, with its window's byte
// sum times (128 - zw) as the pixel's correction (convNxNUInt8BottomAcc; 0 when zw = 128); a border
// pixel's window is clipped to the input and summed exactly as (a - zi)(w - zw) from the raw bytes.
// Inputs of at most 4 channels gather their real taps into 8-pixel tiles for the tile kernel instead
// (conv_im2col_nc8hw8.h), which subtracts both zero points.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/arm/uint8/conv1x1_uint8.h"

namespace nolkllm {

// The gathered-taps road of thin inputs: the raw weights (padding entries zw) repacked over the gathered
// depth (im2colWeights, padded with zw) and the per-thread scratch (im2colScratchBytes).
struct ConvIm2colUInt8 {
  int64_t channels;
  const uint8_t* weights;
  uint8_t* scratch;
};

struct ConvNxNUInt8 {
  int64_t in_blocks, out_blocks, H, W, Ho, Wo;
  int64_t kh, kw, sh, sw, dh, dw, pad_top, pad_left;
  const uint8_t* raw_weights;    // model order, padding entries = zw
  const int8_t* packed_weights;  // re-centred, packOutputMajorTaps order
  const int32_t* bias;           // raw
  const int32_t* terms;          // z1_mla_q2_add_bias_
  int32_t pixel_constant;        // the part of z1_mla_z2 not in `terms`, added to every correction
  int32_t* pixel_terms;          // z2_mla_q1_: Ho * Wo values
  int threads;
  bool dot;
  const ConvIm2colUInt8* im2col = nullptr;  // set: the gathered-taps road
};

void convUInt8ForNC8HW8(const uint8_t* src, uint8_t* dst, const ConvNxNUInt8& c, const UInt8Requant& q);

}  // namespace nolkllm
