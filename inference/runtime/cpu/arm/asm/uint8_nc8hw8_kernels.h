// The uint8 NC8HW8 micro-kernels, hand-written in assembly (one .S file each, symbols hidden inside the
// library). Each produces the 8 channels of one output block for one, two or eight pixels, requantised
// with one multiplier M (0..2^31-1) and right shift s for the whole tensor into uint8 (a negative s is
// a left shift, as in the int8 kernels). The row and window kernels work on re-centred bytes
// a' = a XOR 0x80 and w' = w - 128 (signed) and add a per-channel term (8 int32) and a per-pixel
// correction (one int32 for every channel) to the sums; the tile kernel subtracts the zero points from
// raw bytes. A zero point is read from the low 8 (input, weight) or 16 (output) bits of its argument.
// The *Sdot* kernels use the dot-product instructions: call them only where cpuHasDotProd().
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The requantisation record the tile kernel reads (16 bytes, filled per forward).
struct TileRequantParams {
  int16_t weight_zero_point;  // low byte read
  int16_t input_zero_point;   // low byte read
  int32_t multiplier;
  int32_t negative_shift;     // -s
  int16_t output_zero_point;
  int16_t unused;
};
// The kernel reads the record at these byte offsets.
static_assert(offsetof(TileRequantParams, input_zero_point) == 2 && offsetof(TileRequantParams, multiplier) == 4 &&
                  offsetof(TileRequantParams, negative_shift) == 8 &&
                  offsetof(TileRequantParams, output_zero_point) == 12 && sizeof(TileRequantParams) == 16,
              "TileRequantParams layout");

// GEMM over packed re-centred weights (per 16-deep step 128 bytes, byte 16*o + k), rows of depth
// re-centred input bytes: channel o = requant(sum a'w' + term[o] + correction). depth is a positive
// multiple of 16. 2x8 writes row 0's 8 bytes (correction0), then row 1's (correction1). The plain
// kernels add two products per 16-bit lane without wrapping.
void gemmUInt8ForNC8HW8_1x8(int64_t depth, const int8_t* const* rows, const int8_t* weights, uint8_t* dst,
                            int32_t outputZeroPoint, int32_t multiplier, int32_t shift, const int32_t* term,
                            int32_t correction);
void gemmUInt8SdotForNC8HW8_1x8(int64_t depth, const int8_t* const* rows, const int8_t* weights, uint8_t* dst,
                                int32_t outputZeroPoint, int32_t multiplier, int32_t shift, const int32_t* term,
                                int32_t correction);
void gemmUInt8ForNC8HW8_2x8(int64_t depth, const int8_t* const* rows, const int8_t* weights, uint8_t* dst,
                            int32_t outputZeroPoint, int32_t multiplier, int32_t shift, const int32_t* term,
                            int32_t correction0, int32_t correction1);
void gemmUInt8SdotForNC8HW8_2x8(int64_t depth, const int8_t* const* rows, const int8_t* weights, uint8_t* dst,
                                int32_t outputZeroPoint, int32_t multiplier, int32_t shift, const int32_t* term,
                                int32_t correction0, int32_t correction1);

// gemmUInt8SdotForNC8HW8_2x8 for outBlocks (>= 1) consecutive output blocks in one call: block ob reads
// the packed weights at weights + ob * depth * 8 and the 8 terms at term + 8 * ob, and writes its 16
// bytes at dst + ob * dstBlockStride.
void gemmUInt8SdotForNC8HW8_2x8Blocks(int64_t depth, const int8_t* const* rows, const int8_t* weights, uint8_t* dst,
                                      int32_t outputZeroPoint, int32_t multiplier, int32_t shift, const int32_t* term,
                                      int32_t correction0, int32_t correction1, int64_t outBlocks,
                                      int64_t dstBlockStride);

// Eight pixels: per 8-deep step the tile holds 64 raw bytes (byte 8*p + i) and the weights 64 raw
// input-major bytes (byte 8*i + o); floor(depth / 8) steps. Sums of (w - zw)(a - zi) start at the raw
// bias; pixel p's 8 bytes go to dst + p * dstPixelStride. The first two arguments are not read.
void gemmUInt8ForNC8HW8Tile8x8(int64_t unused0, int64_t unused1, int64_t depth, const uint8_t* tile,
                               const uint8_t* weights, uint8_t* dst, int64_t dstPixelStride, const int32_t* bias,
                               const TileRequantParams* params);

// One output pixel over a full window of raw input bytes (re-centred in the kernel) with re-centred
// output-major weights (byte 8*o + i): tap (block b, row r, column c) reads src + b*srcBlockStride +
// r*srcRowStride + c*srcTapStride and weights + b*weightBlockStride + r*weightRowStride + c*64.
void convWindowUInt8ForNC8HW8_1x8(uint8_t* dst, const uint8_t* src, const int8_t* weights, const int32_t* term,
                                  int32_t outputZeroPoint, int64_t inBlocks, int64_t srcBlockStride,
                                  int64_t weightBlockStride, int64_t weightRowStride, int64_t kh, int64_t kw,
                                  int64_t srcRowStride, int64_t srcTapStride, int32_t multiplier, int32_t shift,
                                  int32_t correction);
void convWindowUInt8SdotForNC8HW8_1x8(uint8_t* dst, const uint8_t* src, const int8_t* weights, const int32_t* term,
                                      int32_t outputZeroPoint, int64_t inBlocks, int64_t srcBlockStride,
                                      int64_t weightBlockStride, int64_t weightRowStride, int64_t kh, int64_t kw,
                                      int64_t srcRowStride, int64_t srcTapStride, int32_t multiplier, int32_t shift,
                                      int32_t correction);

// The uint8 twins of the int8 depthwise tiles (int8_nc8hw8_kernels.h), same walk and arguments: the
// input and the weights are taken minus their zero points (the weight zero point being the last
// argument), and `multipliers` and `shifts` each point at the tensor's one value.
void depthwiseUInt8ForNC8HW8Tile4x8(uint8_t* dst, const uint8_t* src, const uint8_t* weights, const int32_t* bias,
                                    int32_t outputZeroPoint, int32_t inputZeroPoint, int64_t count, int64_t srcStep,
                                    int64_t weightRowSize, int64_t kh, int64_t kw, int64_t rowStep, int64_t colStep,
                                    const int32_t* multipliers, const int32_t* shifts, int32_t weightZeroPoint);
void depthwise3x3Stride2UInt8ForNC8HW8Tile4x8(uint8_t* dst, const uint8_t* src, const uint8_t* weights,
                                              const int32_t* bias, int32_t outputZeroPoint, int32_t inputZeroPoint,
                                              int32_t weightZeroPoint, int64_t count, int64_t rowStep,
                                              const int32_t* multipliers, const int32_t* shifts);
void depthwise3x3UInt8ForNC8HW8Plane4x8(uint8_t* dst, const uint8_t* src, const uint8_t* weights, const int32_t* bias,
                                        int32_t outputZeroPoint, int32_t inputZeroPoint, int64_t rows, int64_t width,
                                        int64_t rowStep, int64_t inputRowStep, const int32_t* multipliers,
                                        const int32_t* shifts, int32_t weightZeroPoint);
}
