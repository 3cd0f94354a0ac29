/*
 * Lists the int8 and uint8 NC8HW8 kernel problems once, adding dot-product twins only when
 * cpuHasDotProd reports the instructions. For one shape, it holds the buffers and the per-channel
 * requantisation values. The constructor sizes source, weights and output from the shape's depth,
 * taps, output blocks and the pixels its kernel produces per call. run() dispatches on the kernel
 * kind and repeats the call `times` times, handing uint8 shapes to runUInt8, which reads the same
 * int8 bytes as unsigned. macs() uses the same pixel count, so the work counted matches the
 * buffers.
 */
#include "bench/classic_kernels/int8_kernel_problems.h"

#include <random>

#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/asm/uint8_nc8hw8_kernels.h"

namespace nolkbench {

const std::vector<Int8Shape>& int8Shapes() {
  static const std::vector<Int8Shape> shapes = [] {
    std::vector<Int8Shape> s;
    // The core is queried once, since the list is static. Without dot products the dot pass is
    // skipped, so no "_sdot" shape is ever listed.
    const bool core_has_dot = nolkllm::cpuHasDotProd();
    for (bool dot : {false, true}) {
      if (dot && !core_has_dot) continue;
      const std::string twin = dot ? "_sdot" : "";
      for (int64_t depth : {256, 1024}) {
        const std::string d = "/depth" + std::to_string(depth);
        // Only the depth 256 GEMM and tile shapes are kept in a smoke run.
        const bool smoke = depth == 256;
        s.push_back({"int8_gemm_1x8" + twin + d, Int8Kernel::kGemm1x8, dot, depth, 1, smoke});
        s.push_back({"int8_gemm_2x8" + twin + d, Int8Kernel::kGemm2x8, dot, depth, 1, smoke});
        // The only target in the list is the one for the int8 dot tile at depth 256.
        s.push_back({"int8_tile8x8" + twin + d, Int8Kernel::kTile8x8, dot, depth, 1, smoke, false,
                     dot && depth == 256 ? 0.075 : 0.0});
        s.push_back({"uint8_gemm_1x8" + twin + d, Int8Kernel::kGemm1x8, dot, depth, 1, smoke, true});
        s.push_back({"uint8_gemm_2x8" + twin + d, Int8Kernel::kGemm2x8, dot, depth, 1, smoke, true});
        // The uint8 tile has no dot twin, so it is listed only in the first pass.
        if (!dot) s.push_back({"uint8_tile8x8" + d, Int8Kernel::kTile8x8, false, depth, 1, smoke, true});
      }
      s.push_back({"int8_window" + twin + "/3x3/ic64", Int8Kernel::kWindow, dot, 64, 3, true});
      // This is the only shape with out_blocks 8. Depth 64 gives run() 8 input blocks.
      if (dot) {
        // The 1x1 layer's kernel at its depth and 64 output channels.
        s.push_back({"int8_tile8x8_blocks_sdot/depth64/oc64", Int8Kernel::kTile8x8Blocks, true, 64, 1, false, false,
                     0.0, 8});
      }
      s.push_back({"int8_conv_tile" + twin + "/3x3/ic64", Int8Kernel::kConvTile, dot, 64, 3, true});
      s.push_back({"uint8_window" + twin + "/3x3/ic64", Int8Kernel::kWindow, dot, 64, 3, true, true});
    }
    // The zero-point window sits outside the dot loop, so it is listed once and has no dot twin.
    s.push_back({"int8_window_zp/3x3/ic64", Int8Kernel::kWindowZp, false, 64, 3, true});
    return s;
  }();
  return shapes;
}

namespace {

// Output pixels per call.
int64_t pixelsOf(Int8Kernel kernel) {
  // The tile kernels produce 8 pixels per call, the 2x8 GEMM produces 2, and every other kernel
  // produces 1.
  return kernel == Int8Kernel::kTile8x8 || kernel == Int8Kernel::kTile8x8Blocks || kernel == Int8Kernel::kConvTile
             ? 8
             : (kernel == Int8Kernel::kGemm2x8 ? 2 : 1);
}

}  // namespace

Int8Problem::Int8Problem(const Int8Shape& shape) : shape_(shape) {
  // For example, the conv tile at depth 64 with 3 taps has 8 pixels, giving 64 * 3 * 10 = 1920
  // source bytes. The 2x8 GEMM at depth 256 gets 256 * 1 * 2 = 512 bytes, which covers the second
  // row pointer that run() places depth bytes in.
  const int64_t pixels = pixelsOf(shape.kernel);
  // Window kernels read a taps x taps image per input block, the run kernel taps x (pixels + taps - 1).
  src_.resize(static_cast<size_t>(shape.depth * shape.taps * (shape.taps + pixels - 1)));
  // The weights are depth x taps x taps for each of 8 output channels per output block. For
  // example, the blocks shape has 64 * 1 * 1 * 8 * 8 = 4096 bytes.
  weights_.resize(static_cast<size_t>(shape.depth * shape.taps * shape.taps * 8 * shape.out_blocks));
  dst_.resize(static_cast<size_t>(8 * pixels * shape.out_blocks));
  std::mt19937 rng(7);
  // Each byte is the low 8 bits of a 32-bit draw from the generator seeded with 7.
  for (int8_t& v : src_) v = static_cast<int8_t>(rng());
  for (int8_t& v : weights_) v = static_cast<int8_t>(rng());
  // Every output channel gets the same multiplier, shift and bias.
  multipliers_.assign(static_cast<size_t>(8 * shape.out_blocks), 1518500250);
  shifts_.assign(static_cast<size_t>(8 * shape.out_blocks), 12);
  bias_.assign(static_cast<size_t>(8 * shape.out_blocks), 100);
}

int64_t Int8Problem::macs() const {
  // For example, the tile at depth 256 gives 8 * 256 * 8 = 16384, and the 3x3 window at ic64 gives
  // 64 * 9 * 8 = 4608.
  return pixelsOf(shape_.kernel) * shape_.depth * shape_.taps * shape_.taps * 8 * shape_.out_blocks;
}

void Int8Problem::run(int64_t times) {
  if (shape_.uint8) {
    runUInt8(times);
    return;
  }
  const Int8Shape& s = shape_;
  int8_t* dst = dst_.data();
  const int8_t* src = src_.data();
  const int8_t* w = weights_.data();
  const int32_t* m = multipliers_.data();
  const int32_t* sh = shifts_.data();
  const int32_t* b = bias_.data();
  // These are two pixel rows, depth bytes apart, for the GEMM kernels. The 2x8 kernel reads both.
  const int8_t* rows[2] = {src, src + s.depth};
  // The window image: taps x taps pixels per block, blocks one after another.
  const int64_t blocks = s.depth / 8, taps = s.taps, block_stride = taps * taps * 8, row_stride = taps * 8;
  // For depth 64 with 3 taps, there are 8 blocks, a block stride of 72 bytes and a row stride of
  // 24 bytes.
  switch (s.kernel) {
    case Int8Kernel::kGemm1x8: {
      // The kernel is chosen once, before the loop, so a counted run holds little besides the
      // calls.
      auto* gemm = s.dot ? gemmInt8SdotForNC8HW8_1x8 : gemmInt8ForNC8HW8_1x8;
      for (int64_t i = 0; i < times; ++i) gemm(s.depth, rows, w, dst, 0, m, sh, b);
      break;
    }
    case Int8Kernel::kGemm2x8: {
      auto* gemm = s.dot ? gemmInt8SdotForNC8HW8_2x8 : gemmInt8ForNC8HW8_2x8;
      for (int64_t i = 0; i < times; ++i) gemm(s.depth, rows, w, dst, 0, m, sh, b);
      break;
    }
    case Int8Kernel::kTile8x8:
      if (s.dot) {
        for (int64_t i = 0; i < times; ++i) gemmInt8SdotForNC8HW8Tile8x8(m, sh, s.depth, src, w, dst, b, 0);
      } else {
        for (int64_t i = 0; i < times; ++i) gemmInt8ForNC8HW8Tile8x8(m, sh, s.depth, src, w, dst, b, 3, 0);
      }
      break;
    case Int8Kernel::kTile8x8Blocks:
      // The tile's blocks 64 bytes apart, as a copied tile would hold them.
      for (int64_t i = 0; i < times; ++i) {
        gemmInt8SdotForNC8HW8Tile8x8Blocks(m, sh, blocks, src, w, dst, b, 0, s.out_blocks, 64, 64);
      }
      break;
    case Int8Kernel::kConvTile: {
      // The run's image: taps rows of taps + 7 pixels per block.
      const int64_t width = taps + 7;
      // Eight outputs with 3 taps read rows of 10 pixels, so one block's image is 3 * 10 * 8 = 240
      // bytes.
      auto* tile = s.dot ? convInt8SdotForNC8HW8Tile : convInt8ForNC8HW8Tile;
      for (int64_t i = 0; i < times; ++i) {
        tile(m, sh, 8, src, w, dst, b, 0, blocks, taps * width * 8, taps, taps, width * 8, 8);
      }
      break;
    }
    case Int8Kernel::kWindowZp:
      for (int64_t i = 0; i < times; ++i) {
        convWindowZpInt8ForNC8HW8_1x8(dst, src, w, b, 3, 0, blocks, block_stride, block_stride * 8, row_stride * 8,
                                      taps, taps, row_stride, 8, m, sh);
      }
      break;
    case Int8Kernel::kWindow: {
      auto* window = s.dot ? convWindowInt8SdotForNC8HW8_1x8 : convWindowInt8ForNC8HW8_1x8;
      for (int64_t i = 0; i < times; ++i) {
        window(dst, src, w, b, 0, blocks, block_stride, block_stride * 8, row_stride * 8, taps, taps, row_stride, 8,
               m, sh);
      }
      break;
    }
  }
}

// The same problems in uint8: the row and window kernels take the bytes as re-centred values, the tile
// kernel as raw bytes with zero points.
void Int8Problem::runUInt8(int64_t times) {
  const Int8Shape& s = shape_;
  auto* dst = reinterpret_cast<uint8_t*>(dst_.data());
  const int8_t* src = src_.data();
  const int8_t* w = weights_.data();
  const int32_t* b = bias_.data();
  const int8_t* rows[2] = {src, src + s.depth};
  const int64_t blocks = s.depth / 8, taps = s.taps, block_stride = taps * taps * 8, row_stride = taps * 8;
  // Only the first channel's multiplier and shift are read, which works because the constructor
  // gives every channel the same values.
  const int32_t m = multipliers_[0], sh = shifts_[0];
  const TileRequantParams params{119, 131, m, -sh, 7, 0};
  switch (s.kernel) {
    case Int8Kernel::kGemm1x8: {
      auto* gemm = s.dot ? gemmUInt8SdotForNC8HW8_1x8 : gemmUInt8ForNC8HW8_1x8;
      for (int64_t i = 0; i < times; ++i) gemm(s.depth, rows, w, dst, 7, m, sh, b, 5);
      break;
    }
    case Int8Kernel::kGemm2x8: {
      auto* gemm = s.dot ? gemmUInt8SdotForNC8HW8_2x8 : gemmUInt8ForNC8HW8_2x8;
      for (int64_t i = 0; i < times; ++i) gemm(s.depth, rows, w, dst, 7, m, sh, b, 5, -5);
      break;
    }
    case Int8Kernel::kTile8x8:
      for (int64_t i = 0; i < times; ++i) {
        // The random int8 bytes of source and weights are read here as unsigned values.
        gemmUInt8ForNC8HW8Tile8x8(8, 8, s.depth, reinterpret_cast<const uint8_t*>(src),
                                  reinterpret_cast<const uint8_t*>(w), dst, 8, b, &params);
      }
      break;
    // int8Shapes marks as uint8 only the GEMM, tile and window shapes. The other three kinds reach
    // here only from a shape built elsewhere, and they run the window kernel.
    case Int8Kernel::kWindow:
    case Int8Kernel::kTile8x8Blocks:
    case Int8Kernel::kWindowZp:
    case Int8Kernel::kConvTile: {
      auto* window = s.dot ? convWindowUInt8SdotForNC8HW8_1x8 : convWindowUInt8ForNC8HW8_1x8;
      for (int64_t i = 0; i < times; ++i) {
        window(dst, reinterpret_cast<const uint8_t*>(src), w, b, 7, blocks, block_stride, block_stride * 8,
               row_stride * 8, taps, taps, row_stride, 8, m, sh, 5);
      }
      break;
    }
  }
}

}  // namespace nolkbench
