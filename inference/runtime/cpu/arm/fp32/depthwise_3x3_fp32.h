// Planes of the 3x3 undilated depthwise convolution at stride 1 or 2 (one NC4HW4 channel block each),
// routed by their padding so that the plane kernel reads whole windows:
// - no pads: the kernel reads the input in place;
// - pads of at most 1 where the windows overhang the input by at most one row or column on each side,
//   on planes of at least kFramePixels outputs: the interior in place, the top and bottom rows through
//   three padded rows copied to scratch, the left and right columns by an edge loop;
// - any other padding, and small planes: through padded copies of the planes in scratch, several
//   channel blocks per kernel call.
#pragma once

#include <cstdint>

namespace nolkllm {

struct Depthwise3x3Plane {
  int64_t in_h, in_w, out_h, out_w;
  int64_t pad_top, pad_left;
  int64_t stride;  // 1 or 2 on both axes
};

// Floats of scratch one worker needs (0 for none).
int64_t depthwise3x3ScratchFloats(const Depthwise3x3Plane& p);

// `blocks` consecutive channel blocks: output planes from dst on and input planes from src on, weights 9
// taps of 4 floats and bias 4 floats (never null) per block, activation 1 (ReLU) or 2 (ReLU6) applied,
// any other code left to the caller.
void depthwise3x3PlanesFp32(float* dst, const float* src, const float* weights, const float* bias, int64_t blocks,
                            const Depthwise3x3Plane& p, int activation, float* scratch);

}  // namespace nolkllm
