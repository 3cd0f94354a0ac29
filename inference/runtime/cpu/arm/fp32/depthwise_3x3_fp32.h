// Planes of the 3x3, stride 1, undilated depthwise convolution (one NC4HW4 channel block each), routed by
// their padding so that the plane kernel reads whole windows:
// - no pads: the kernel reads the input in place;
// - pads of 1 that keep the size (the usual "same" layer): the interior in place, the top and bottom
//   rows through three padded rows copied to scratch, the left and right columns by an edge loop;
// - any other padding: through a whole padded copy of the plane in scratch.
#pragma once

#include <cstdint>

namespace nolkllm {

struct Depthwise3x3Plane {
  int64_t in_h, in_w, out_h, out_w;
  int64_t pad_top, pad_left;
};

// Floats of scratch one plane needs (0 for none); each thread needs its own.
int64_t depthwise3x3ScratchFloats(const Depthwise3x3Plane& p);

// Output plane dst from input plane src, weights 9 taps of 4 floats, bias 4 floats (never null),
// activation 1 (ReLU) or 2 (ReLU6) applied, any other code left to the caller.
void depthwise3x3PlaneFp32(float* dst, const float* src, const float* weights, const float* bias,
                           const Depthwise3x3Plane& p, int activation, float* scratch);

}  // namespace nolkllm
