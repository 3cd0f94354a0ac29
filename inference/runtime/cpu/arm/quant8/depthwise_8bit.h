// The 8-bit depthwise convolution shared by the int8 and uint8 leaves: every channel convolved with its
// own kh x kw kernel, acc = bias + sum over the taps inside the input of (w - zw)(x - zi) (zw = 0 for
// int8), requantised to the output (per channel for int8, per tensor for uint8). Taps outside the input
// add nothing, as padding with the input zero point would.
//
// NC8HW8: one parallel loop over (image, channel block). A 3x3 kernel at unit horizontal dilation and
// horizontal stride 1 or 2 runs every output row in 4-pixel tiles (assembly kernels) over the input or
// its padded copy. Other kernels: border pixels take their window clipped to the input, interior
// pixels their whole window without bounds tests, one at a time. NCHW: a scalar loop on the calling
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "inference/core/container.h"

namespace nolkllm {

struct Depthwise8Bit {
  int64_t images, C, H, W, Ho, Wo, kh, kw, sh, sw, dh, dw;
  int64_t pad_top, pad_right, pad_bottom, pad_left;
  // Per channel: 8 per block in NC8HW8, C in NCHW. The bias is never null (zeros without one).
  const int32_t* bias;
  // int8: one per channel (padding channels 0); uint8: one for the tensor.
  const int32_t* multipliers;
  const int32_t* shifts;
  int32_t input_zero_point, weight_zero_point, output_zero_point;
  int threads;
  // false: every interior pixel alone, never in tiles (the tiles are checked against it).
  bool tile_interior = true;
  // NC8HW8: depthwise8BitScratchBytes for each of `threads` workers, or null (then the planes that need
  // a padded copy take the clipped border windows instead).
  void* scratch = nullptr;
};

// Bytes of scratch one NC8HW8 worker needs (0 for none). A 3x3 kernel at unit horizontal dilation and
// horizontal stride 1 or 2 is computed in 4-pixel tiles on every output row, reading the input in place
// when it has no padding and rows of at least 4 pixels, else through a copy of the plane padded with
// the input zero point (which adds nothing to a sum) and wide enough for one tile.
int64_t depthwise8BitScratchBytes(const Depthwise8Bit& d);

// Weights NC8HW8 [1, C, kh, kw]: block b's tap (ky, kx) is 8 bytes at (b * kh * kw + ky * kw + kx) * 8.
void depthwiseInt8ForNC8HW8(const int8_t* src, int8_t* dst, const int8_t* weights, const Depthwise8Bit& d);
void depthwiseUInt8ForNC8HW8(const uint8_t* src, uint8_t* dst, const uint8_t* weights, const Depthwise8Bit& d);

// Weights NCHW [1, C, kh, kw]: tap (c, ky, kx) at (c * kh + ky) * kw + kx. Dilation honoured.
void depthwiseInt8ForNCHW(const int8_t* src, int8_t* dst, const int8_t* weights, const Depthwise8Bit& d);
void depthwiseUInt8ForNCHW(const uint8_t* src, uint8_t* dst, const uint8_t* weights, const Depthwise8Bit& d);

// What both leaves read from the model, checked once at creation: a kernel [1, C, kh, kw] of bytes
// (C * kh * kw of them in NCHW, whole blocks of 8 channels in NC8HW8) and an int32 bias of at least C
// values, copied into `bias` (8 per block in NC8HW8, C in NCHW; zeros past C and without a bias).
// The kernel's bytes; null (logged for `leaf`) for a channel multiplier, a short tensor or one of
// another element width.
const void* depthwise8BitTensors(const Tensor* kernel, const Tensor* bias, bool nc8hw8, const char* leaf,
                                 std::vector<int32_t>& bias_out);

}  // namespace nolkllm
