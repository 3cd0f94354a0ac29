// The 1x1 road of the fp32 NC4HW4 convolutions: a matrix product of pre-blocked 4x4 weights with the
// pixels of one image, where output pixel p is input pixel p (unit strides, no pads). Shared by the
// leaves whose product has this form (1x1 convolution, fully connected per pixel).
#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

struct Conv1x1Fp32 {
  int64_t in_blocks, out_blocks, pixels;
  int64_t weight_skip;     // floats after each output block's in_blocks weight blocks
  const float* bias;       // 4 * out_blocks floats, or null
  PostOpFp32 post_op;      // bias step run on what each worker wrote
  float* scratch;          // per-thread 16-pixel tiles of 64 * in_blocks floats, or null: no packing
  int64_t scratch_threads; // threads the scratch has tiles for
  // With a bias, 0, 1 or 2 (none, ReLU, ReLU6: what post_op applies) lets packed 16-pixel tiles add the
  // bias and clamp as they store, post_op then running on the other pixels only; -1 leaves all to it.
  int tile_activation = -1;
};

// Scratch bytes the road packs into with `threads` workers: 0 when it never packs for this size.
size_t conv1x1ScratchBytes(int64_t in_blocks, int64_t out_blocks, int64_t pixels, int threads);

// One image: dst and src are its output and input (block stride 4 * pixels floats). Planes above 128
// pixels per thread split over pixels; smaller ones split over output blocks with min(threads, blocks)
// workers, which is stored back into `threads` for good.
void conv1x1ImageFp32(float* dst, const float* src, const float* weights, const Conv1x1Fp32& c, int& threads);

}  // namespace nolkllm
