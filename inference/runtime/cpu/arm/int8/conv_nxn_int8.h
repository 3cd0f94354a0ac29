// The general (NxN) path of the int8 NC8HW8 convolution for one image: a pixel whose whole (dilated)
// window lies in the input is computed from raw bytes with the output-major packed weights and the
// folded bias; a border pixel's window is clipped to the input and its taps have the input zero point
// subtracted, with the model's weights and the raw bias (taps outside count as the zero point). With a
// unit column stride, whole-window pixels go by runs of 8 (then 4) through the tile kernel (its
// dot-product twin with dot products), and a padded convolution first copies the image into a plane
// padded with the input zero point, where every window is whole and gives the same sums as the clipped
// border windows. Inputs of at most 4 channels gather their real taps into 8-pixel tiles instead
// (conv_im2col_nc8hw8.h).
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/arm/int8/conv1x1_int8.h"
#include "inference/runtime/cpu/arm/common/pad_planes.h"

namespace nolkllm {

// The gathered-taps road of thin inputs: weights repacked over the gathered depth (im2colWeights) and in
// the dot-tile order (packDotTile of those), the per-thread scratch (im2colScratchBytes).
struct ConvIm2colInt8 {
  int64_t channels;
  const int8_t* weights;
  const int8_t* dot_weights;
  int8_t* scratch;
};

struct ConvNxNInt8 {
  int64_t in_blocks, out_blocks, H, W, Ho, Wo;
  int64_t kh, kw, sh, sw, dh, dw, pad_top, pad_left;
  const int8_t* weights;         // the model's weights (input-major taps)
  const int8_t* packed_weights;  // packOutputMajorTaps order
  const int32_t* bias;           // raw
  const int32_t* folded_bias;
  int threads;
  bool dot;
  const int8_t* dot_tile_weights = nullptr;  // packDotTile order; null: no runs
  const ConvIm2colInt8* im2col = nullptr;    // set: the gathered-taps road
};

// Whether whole-window pixels go by runs, whether those need the padded copy, and whether they take it
// (runs that need it, with a modest padded plane; without it every pixel clips its window).
bool convNxNRuns(const ConvNxNInt8& c);
bool convNxNNeedsPaddedCopy(const ConvNxNInt8& c);
bool convNxNTakesPaddedCopy(const ConvNxNInt8& c);

void convInt8ForNC8HW8(const int8_t* src, int8_t* dst, const ConvNxNInt8& c, const Int8Requant& q);

}  // namespace nolkllm
