// The 1x1 paths of the int8 NC8HW8 convolution (unit strides, no pads: output pixel p is input pixel
// p), for one image: the row path (each pixel's channels copied into a row, multiplied by the 16-deep
// packed weights one or two rows at a time; before that, whole 8-pixel tiles through the dot-product
// tile kernel and the folded bias, or without dot products runs of pixels through the plain run kernel
// or tiles through the plain tile kernel) and the tile path (8-pixel tiles against the model's
// weights), and the product of one flattened row used by the fully-connected case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nolkllm {

struct Int8Requant {
  const int32_t* multipliers;  // 8 per output block
  const int32_t* shifts;
  int32_t input_zero_point;
  int32_t output_zero_point;
};

struct Conv1x1Int8 {
  int64_t in_blocks, out_blocks, pixels, out_channels;
  const int8_t* gemm_weights;   // row path: packGemmSteps order
  const int32_t* folded_bias;   // the input zero point folded in (row path, dot-product tiles)
  const int8_t* tile_weights;   // tile path: the model's weights
  const int8_t* dot_tile_weights;  // tile path with dot products: packDotTile order
  const int32_t* bias;          // raw bias (tile path)
  int8_t* scratch;              // per-thread rows or tiles, zero-filled when sized
  int threads;
  bool dot;                     // the dot-product kernels
  // Row path: per-thread 8-pixel tiles (conv1x1TileScratchBytes), through which whole tiles of the
  // pixels go by a tile kernel (the dot-product one with dot products); null: rows only.
  int8_t* tiles = nullptr;
};

// Scratch of the row path (two rows of 16 * gemmSteps bytes per thread) and of the tile path (one
// 8-pixel tile of every input block per thread).
size_t conv1x1RowScratchBytes(int64_t in_blocks, int threads);
size_t conv1x1TileScratchBytes(int64_t in_blocks, int threads);

// Whether the row path without dot products takes whole 8-pixel tiles through the 16 x 16 -> 32 tile
// kernel (at one or two input blocks, where the run kernel's two passes of requantisation outweigh the
// tile kernel's dearer products); otherwise it takes runs of 8 and 4 pixels through the plain run
// kernel, straight from the image.
bool conv1x1PlainTilesPay(int64_t in_blocks);

void conv1x1Int8ForNC8HW8Trans(const int8_t* src, int8_t* dst, const Conv1x1Int8& c, const Int8Requant& q);
void conv1x1Int8ForNC8HW8_8x8(const int8_t* src, int8_t* dst, const Conv1x1Int8& c, const Int8Requant& q);

// One row of 16 * gemmSteps(in_blocks) bytes against every output block, 8 bytes per block written
// at dst + 8 * block_stride_pixels * ob.
void gemmRowInt8(const int8_t* row, int8_t* dst, int64_t block_stride_pixels, const Conv1x1Int8& c,
                 const Int8Requant& q);

}  // namespace nolkllm
