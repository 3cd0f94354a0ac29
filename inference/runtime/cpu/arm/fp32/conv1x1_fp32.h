// The 1x1 road of the fp32 NC4HW4 convolutions: a matrix product of pre-blocked 4x4 weights with the
// pixels of one image, where output pixel (y, x) is input pixel (y * step_y, x * step_x) (no pads).
// Shared by the leaves whose product has this form (1x1 convolution, fully connected per pixel).
#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"

namespace nolkllm {

// The input of a strided 1x1 convolution: output pixel (y, x), in rows of out_width pixels, reads input
// pixel (y * step_y, x * step_x) of rows of in_width pixels, in_pixels to an input block. step_y 0: the
// input plane is the output plane, pixel p reading pixel p.
struct Conv1x1Steps {
  int64_t step_y = 0, step_x = 0, out_width = 0, in_width = 0, in_pixels = 0;
  bool strided() const { return step_y != 0; }
};

struct Conv1x1Fp32 {
  int64_t in_blocks, out_blocks, pixels;  // pixels: of the output plane
  int64_t weight_skip;                    // floats after each output block's in_blocks weight blocks
  const float* bias;                      // 4 * out_blocks floats, or null
  PostOpFp32 post_op;                     // bias step run on what each worker wrote
  float* scratch;          // per-thread 16-pixel tiles of 64 * in_blocks floats, or null: no packing
  int64_t scratch_threads; // threads the scratch has tiles for
  // With a bias, 0, 1 or 2 (none, ReLU, ReLU6: what post_op applies) lets the kernels add the bias and
  // clamp as they store, post_op then not running; -1 leaves all to it.
  int tile_activation = -1;
  Conv1x1Steps steps{};    // a strided input needs the scratch
};

// The tile_activation of a layer with activation code `activation` (codes the kernels clamp as).
int conv1x1TileActivation(int activation);

// Scratch bytes the road packs into with `threads` workers: 0 when it never packs for this size.
size_t conv1x1ScratchBytes(int64_t in_blocks, int64_t pixels, int threads, bool strided);

// One image: dst and src are its output and input (block strides 4 * pixels and 4 * steps.in_pixels
// floats, the latter 4 * pixels without steps). Planes above 128 pixels per thread split over pixels when
// every thread has a tile; others split over output blocks with min(threads, blocks) workers, which is
// stored back into `threads` for good.
void conv1x1ImageFp32(float* dst, const float* src, const float* weights, const Conv1x1Fp32& c, int& threads);

}  // namespace nolkllm
