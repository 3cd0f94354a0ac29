// The im2col road of the fp32 NC4HW4 convolutions: the taps of 16 output pixels at a time are gathered
// into a packed tile, [input block][kernel row][kernel column][pixel][4], and multiplied by the GEMM
// kernels. Taken in that order, the taps of one output block are its weights as stored (each output
// block's input blocks, rows and columns of 4x4 blocks, one run), so the weights are read in place.
// Every weight load then serves 16 pixels, where the row kernel shares it with only the pixels of one
// output row: the road for small planes, strides and few input channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

struct ConvIm2colFp32 {
  ConvGeometryFp32 g;       // without pads: the source holds every tap (a padded copy where the layer pads)
  int64_t out_blocks;
  bool three_lanes;         // at most 3 input channels: whole tiles leave out the padding lane
  const float* bias;        // 4 * out_blocks floats, or null
  PostOpFp32 post_op;       // bias step for the pixels the tiles leave to it
  int tile_activation;      // as Conv1x1Fp32::tile_activation
  float* scratch;           // per-thread tiles of convIm2colTileFloats(g) floats
  int64_t scratch_threads;  // threads the scratch has tiles for
};

// Whether the road computes geometry `g` (after any padded copy) of `in_channels` input channels and
// `out_blocks` output blocks faster than the row kernel.
bool convIm2colTakes(const ConvGeometryFp32& g, int64_t in_channels, int64_t out_blocks);

// Floats of one thread's packed tile: 64 per tap and input block.
int64_t convIm2colTileFloats(const ConvGeometryFp32& g);

// One image: dst its output (block stride 4 * out_h * out_w floats), src its source (block stride
// 4 * in_h * in_w). Many tiles split over threads, few over output blocks (each worker packing every
// tile for its blocks). Every output pixel of every block is written, with the bias step applied.
void convIm2colImageFp32(float* dst, const float* src, const float* weights, const ConvIm2colFp32& c, int threads);

}  // namespace nolkllm
