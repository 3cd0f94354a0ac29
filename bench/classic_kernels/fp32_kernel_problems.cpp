/*
 * Builds the fixed list of fp32 NC4HW4 kernel problems once, on the first call, and holds the
 * input, weight, bias and output buffers that one call of the matching kernel touches. The
 * constructor derives each buffer's length from the shape's channel blocks, pixels and taps. run()
 * passes those buffers with strides derived the same way, and macs() counts one call's
 * multiply-adds so that a rate can be formed. Inputs and weights come from a generator seeded with
 * 7, so every problem of a shape holds the same data.
 */
#include "bench/classic_kernels/fp32_kernel_problems.h"

#include <random>

#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"

namespace nolkbench {

const std::vector<Fp32Shape>& fp32Shapes() {
  // The lambda runs once, when the static is first initialised, and later calls return the same
  // vector.
  static const std::vector<Fp32Shape> shapes = [] {
    std::vector<Fp32Shape> s;
    for (int64_t depth : {64, 256, 1024}) {
      for (int64_t oc : {64, 256}) {
        // Channels go in blocks of four. For example, depth 256 with oc 64 gives icB 64 and ocB 16
        // over a 16-pixel tile. Only depth 64 with oc 64 is a smoke shape, and only depth 256 has
        // a target.
        s.push_back({"gemm_tile16/depth" + std::to_string(depth) + "/oc" + std::to_string(oc),
                     Fp32Kernel::kGemmTile16, depth / 4, oc / 4, 16, 1, depth == 64 && oc == 64,
                     depth == 256 ? 0.28 : 0.0});
      }
    }
    // The target is left out here, so it takes its default of 0, which means none.
    s.push_back({"gemm_tile16_bias/depth64/oc64", Fp32Kernel::kGemmTile16Bias, 16, 16, 16, 1, true});
    for (int64_t pixels : {8, 12, 15}) {
      // Depth 256 gives icB 64 and oc 64 gives ocB 16. These pixel counts are all below the
      // 16-pixel tile, and only 15 is kept in a smoke run.
      s.push_back({"gemm/depth256/oc64/pixels" + std::to_string(pixels), Fp32Kernel::kGemm, 64, 16, pixels, 1,
                   pixels == 15});
    }
    for (int64_t depth : {256, 1024}) {
      // The single-pixel kernel runs at 64 output channels, and only the depth 256 shape is a
      // smoke shape.
      s.push_back({"gemm_tile1/depth" + std::to_string(depth) + "/oc64", Fp32Kernel::kGemmTile1, depth / 4, 16, 1, 1,
                   depth == 256});
    }
    for (int64_t channels : {16, 64}) {
      // This is a run of 56 output pixels into one output block with 3x3 taps. For example, ic16
      // gives icB 4.
      s.push_back({"conv_row/3x3/ic" + std::to_string(channels) + "/pixels56", Fp32Kernel::kConvRow, channels / 4, 1,
                   56, 3, channels == 16});
      if (channels == 64) s.push_back({"conv_row/3x3/ic64/pixels28", Fp32Kernel::kConvRow, 16, 1, 28, 3, false});
      // The window kernel produces one output pixel, so pixels is 1.
      s.push_back({"conv_window/3x3/ic" + std::to_string(channels), Fp32Kernel::kConvWindow, channels / 4, 1, 1, 3,
                   channels == 16});
    }
    // Here pixels is the side of a square plane of one channel block, so each output is 56x56
    // pixels of 4 channels.
    s.push_back({"depthwise_3x3/56x56", Fp32Kernel::kDepthwise3x3, 1, 1, 56, 3, true});
    return s;
  }();
  return shapes;
}

// A run of pixels outputs with taps columns reads pixels + taps - 1 input columns. For example, 56
// + 3 - 1 = 58. For GEMM, taps is 1, so width_ equals pixels.
Fp32Problem::Fp32Problem(const Fp32Shape& shape) : shape_(shape), width_(shape.pixels + shape.taps - 1) {
  const bool conv = shape.kernel == Fp32Kernel::kConvRow || shape.kernel == Fp32Kernel::kConvWindow;
  const bool depthwise = shape.kernel == Fp32Kernel::kDepthwise3x3;
  // For a convolution, each input block holds taps rows of width_ pixels of 4 floats. For example,
  // ic64 with a run of 56 gives 16 * 3 * 58 * 4 = 11136 floats.
  int64_t src_floats = conv ? shape.icB * shape.taps * width_ * 4 : shape.icB * shape.pixels * 4;
  // Each pair of input and output blocks holds a 4x4 weight matrix, 16 floats, per tap.
  int64_t weight_floats = shape.ocB * shape.icB * shape.taps * shape.taps * 16;
  int64_t dst_floats = shape.ocB * shape.pixels * 4;
  // The 56x56 depthwise shape reads a 58x58 padded plane, 13456 floats. Its 36 weights are 9 taps
  // for each of 4 channels.
  if (depthwise) {  // a padded plane in, the plane out
    src_floats = width_ * width_ * 4;
    weight_floats = 36;
    dst_floats = shape.pixels * shape.pixels * 4;
  }
  src_.resize(static_cast<size_t>(src_floats));
  weights_.resize(static_cast<size_t>(weight_floats));
  // Every output channel gets the same bias of 0.5. The output keeps the zeros that resize gives
  // it.
  bias_.assign(static_cast<size_t>(4 * shape.ocB), 0.5f);
  dst_.resize(static_cast<size_t>(dst_floats));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> f(-1.f, 1.f);
  for (float& v : src_) v = f(rng);
  for (float& v : weights_) v = f(rng);
}

// Depthwise work is per channel: 56 * 56 * 9 * 4 = 112896. For the others, each output block,
// input block, pixel and tap costs a 4x4 product. For example, tile16 at depth 256 with oc 64
// gives 16 * 64 * 16 * 16 = 262144.
int64_t Fp32Problem::macs() const {
  if (shape_.kernel == Fp32Kernel::kDepthwise3x3) return shape_.pixels * shape_.pixels * 9 * 4;
  return shape_.ocB * shape_.icB * shape_.pixels * shape_.taps * shape_.taps * 16;
}

void Fp32Problem::run() {
  const Fp32Shape& s = shape_;
  // Output blocks lie one after another, each holding pixels x 4 floats. An input row is width_
  // pixels, and an input block is taps such rows, matching the layout the constructor sized.
  const int64_t dst_stride = s.pixels * 4;
  const int64_t row_stride = width_ * 4, block_stride = row_stride * s.taps;
  switch (s.kernel) {
    case Fp32Kernel::kGemmTile16:
      gemmFp32ForNC4HW4Tile16(dst_.data(), src_.data(), weights_.data(), s.icB, dst_stride, s.ocB, 0);
      break;
    case Fp32Kernel::kGemmTile16Bias:
      gemmFp32ForNC4HW4Tile16Bias(dst_.data(), src_.data(), weights_.data(), s.icB, dst_stride, s.ocB, 0, bias_.data(),
                                  1);
      break;
    case Fp32Kernel::kGemm:
      gemmFp32ForNC4HW4(dst_.data(), src_.data(), weights_.data(), s.icB, dst_stride, s.ocB, s.pixels, 0);
      break;
    case Fp32Kernel::kGemmTile1:
      gemmFp32ForNC4HW4Tile1(dst_.data(), src_.data(), weights_.data(), s.icB, dst_stride, s.ocB, 0);
      break;
    case Fp32Kernel::kConvRow:
      convRowFp32ForNC4HW4(dst_.data(), src_.data(), weights_.data(), s.pixels, 4, s.icB, block_stride, s.taps, s.taps,
                           4, row_stride);
      break;
    case Fp32Kernel::kConvWindow:
      convWindowFp32ForNC4HW4(dst_.data(), src_.data(), weights_.data(), s.icB, block_stride, s.taps, s.taps,
                              16 * s.taps, 16 * s.taps * s.taps, 4, row_stride);
      break;
    case Fp32Kernel::kDepthwise3x3:
      // The input rows are width_ pixels wide because of the padding, while the output rows are
      // pixels wide.
      depthwise3x3Fp32ForNC4HW4(dst_.data(), src_.data(), weights_.data(), bias_.data(), s.pixels, s.pixels, row_stride,
                                4 * s.pixels, 1, 1, 0, 0);
      break;
  }
}

}  // namespace nolkbench
