// The weight orders the int8 convolution kernels read, made once from the model's NC8HW8 weights (64-byte
// blocks [out block][in block][kh][kw], byte 8i + o = input channel i, output channel o of the blocks),
// and the bias with the input zero point folded in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nolkllm {

struct Int8ConvShape {
  int64_t out_blocks, in_blocks, taps;  // taps = kh * kw
};

// Each 64-byte tap transposed to output-major (byte 8o + i), blocks and taps in place: the full-window
// kernel's order.
std::vector<int8_t> packOutputMajorTaps(const int8_t* weights, const Int8ConvShape& s);

// 1x1 weights in 16-deep GEMM steps: per output block ceil(8 * in_blocks / 16) steps of 128 bytes, byte
// 16o + k = weight of depth position 16 * step + k; positions past 8 * in_blocks hold 0.
int64_t gemmSteps(int64_t in_blocks);
std::vector<int8_t> packGemmSteps(const int8_t* weights, const Int8ConvShape& s);

// Weights in the dot-tile order, blocks and taps in place: per output block, input block and tap four
// 16-byte groups (channels 0-3 / 4-7 of input channels 0-3, then of 4-7), byte 4 * (o % 4) + i % 4
// within a group.
std::vector<int8_t> packDotTile(const int8_t* weights, const Int8ConvShape& s);

// bias[c] - zi * (sum of output channel c's weights over all taps and input blocks), int32 wrapping, for
// the 8 * out_blocks channels; `bias` holds as many entries.
std::vector<int32_t> foldInputZeroPoint(const int8_t* weights, const Int8ConvShape& s, const int32_t* bias,
                                        int32_t input_zero_point);

}  // namespace nolkllm
