// The activation routine every fp32 classic leaf shares, by activation code: 0 none, 1 ReLU, 2 ReLU6,
// 3 PReLU (not computable without slopes), 4 TanH, 5 Sigmoid, 6 ELU, 7 HardSwish, 8 HardSigmoid.
#pragma once

#include <cstdint>

namespace nolkllm {

// Applies activation `type` to `count` floats of `src` into `dst` (the same array, or one that does not
// overlap it). Codes 1, 2, 7 and 8 run 4 lanes at a time over the first count / 4 * 4 floats and a
// scalar tail after them (the forms may differ in the last bit); 4, 5 and 6 treat every float alike.
// Code 0 writes nothing; 3 and any code outside 0..8 log their message and write nothing.
void doActivation(int type, float* dst, const float* src, int64_t count);

// The check an fp32 leaf with an activation code makes at creation: true for 0 and the codes
// doActivation computes; for any other code, doActivation's message for it and false, so the net
// refuses the layer rather than return an output without its activation.
bool fusedActivationComputes(int type);

}  // namespace nolkllm
