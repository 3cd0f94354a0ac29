// The 1x1 paths of the uint8 NC8HW8 convolution (unit strides, no pads: output pixel p is input pixel p),
// for one image: the GEMM path (every pixel's channels re-centred into a row and its byte sum taken, in
// one pass over the image; the rows multiplied by the packed re-centred weights one or two at a time,
// each pixel's correction from its byte sum) and the tile
// path (8-pixel tiles of raw bytes against the raw weights, zero points subtracted in the kernel); and
// the product of one flattened row used by the fully-connected case.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/runtime/cpu/arm/asm/uint8_nc8hw8_kernels.h"

namespace nolkllm {

struct UInt8Requant {
  int32_t input_zero_point, weight_zero_point, output_zero_point;
  int32_t multiplier, shift;
};

struct Conv1x1UInt8 {
  int64_t in_blocks, out_blocks, pixels, out_channels;
  const int8_t* gemm_weights;  // GEMM path: re-centred, packGemmSteps order
  const int32_t* terms;        // z1_mla_q2_add_bias_ (GEMM path)
  int32_t z1_mla_z2;           // GEMM path: joins every pixel's correction
  int32_t* pixel_terms;        // z2_mla_q1_: one int32 per pixel (GEMM path)
  const uint8_t* raw_weights;  // tile path: model order, padding entries = zw
  const int32_t* bias;         // raw bias (tile path)
  void* scratch;               // the image's rows (GEMM path) or per-thread tiles (tile path)
  int threads;
  bool dot;                    // the dot-product kernels
};

// The tile kernel's requantisation record of the tensor's zero points, multiplier and shift.
TileRequantParams tileRequantParams(const UInt8Requant& q);

// Scratch of the GEMM path (every pixel's re-centred row of 16 * gemmSteps bytes, made once per image;
// their tails stay zero) and of the tile path (one 8-pixel tile of every input block per thread).
size_t conv1x1UInt8GemmScratchBytes(int64_t in_blocks, int64_t pixels);
size_t conv1x1UInt8TileScratchBytes(int64_t in_blocks, int threads);

void conv1x1UInt8ForNC8HW8Trans(const uint8_t* src, uint8_t* dst, const Conv1x1UInt8& c, const UInt8Requant& q);
void conv1x1UInt8ForNC8HW8Tile8x8(const uint8_t* src, uint8_t* dst, const Conv1x1UInt8& c, const UInt8Requant& q);

// One re-centred row of 16 * gemmSteps(in_blocks) bytes (zero past its values) against every output
// block, 8 bytes per block at dst + 8 * ob: the flattened fully-connected case.
void gemmRowUInt8(const int8_t* row, uint8_t* dst, const Conv1x1UInt8& c, const UInt8Requant& q);

}  // namespace nolkllm
