// The gate matrix-vector kernel of the recurrent operators, hand-written in assembly (hidden inside the
// library). Weights are 4-row packed: element (row 4b + r, column 4k + c) of a matrix with K columns is
// at b*16*ceil(K/4) + k*16 + c*4 + r.
#pragma once

#include <cstdint>

extern "C" {

// For each of rowBlocks row blocks: out[0..3] = bias[0..3] + wIn·x + wRec·h over inBlocks input and
// hiddenBlocks hidden column blocks; out and bias advance by 4, wIn by 16*inBlocks, wRec by
// 16*hiddenBlocks. Any count of 0 writes nothing.
void lstmGatesGemvFp32(float* out, const float* x, const float* wIn, const float* bias, const float* h,
                       uint64_t inBlocks, uint64_t hiddenBlocks, const float* wRec, uint64_t rowBlocks);
}
