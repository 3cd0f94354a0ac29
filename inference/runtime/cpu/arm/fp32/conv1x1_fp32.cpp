#include "inference/runtime/cpu/arm/fp32/conv1x1_fp32.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"

namespace nolkllm {

namespace {

constexpr int64_t kConv1x1Tile = 16;

// Products of `blocks` output blocks with the `npix` pixels of src ([in_blocks][npix][4]) into dst (block
// stride 4 * c.pixels); with `fused`, each output block's bias and c.tile_activation too. Inlined: a
// call per 16-pixel tile costs as much as the packing.
__attribute__((always_inline)) inline void product(float* dst, const float* src, const float* weights, const float* bias, const Conv1x1Fp32& c,
             int64_t blocks, int64_t npix, bool fused) {
  const int64_t stride = 4 * c.pixels;
  if (npix == kConv1x1Tile) {
    if (fused) {
      gemmFp32ForNC4HW4Tile16Bias(dst, src, weights, c.in_blocks, stride, blocks, c.weight_skip, bias,
                                  c.tile_activation);
    } else {
      gemmFp32ForNC4HW4Tile16(dst, src, weights, c.in_blocks, stride, blocks, c.weight_skip);
    }
  } else if (fused) {
    gemmFp32ForNC4HW4Bias(dst, src, weights, c.in_blocks, stride, blocks, npix, c.weight_skip, bias,
                          c.tile_activation);
  } else if (npix == 1) {
    gemmFp32ForNC4HW4Tile1(dst, src, weights, c.in_blocks, stride, blocks, c.weight_skip);
  } else {
    gemmFp32ForNC4HW4(dst, src, weights, c.in_blocks, stride, blocks, npix, c.weight_skip);
  }
}

// Packs the `npix` pixels of every input block from src (block stride 4 * plane) into `tile`
// ([in_blocks][npix][4]). A whole tile's 256 bytes a block go by four 64-byte loads and stores: memcpy,
// and the compiler's code for the 64-byte intrinsics, take about twice the instructions.
void packTile(float* tile, const float* src, int64_t in_blocks, int64_t npix, int64_t plane) {
  if (npix == kConv1x1Tile && in_blocks > 0) {
    const int64_t gap = 16 * plane - 256;  // bytes from a block's tile end to the next block's
    asm volatile(
        "1:     ld1     {v0.4s, v1.4s, v2.4s, v3.4s}, [%[s]], #64\n"
        "       ld1     {v4.4s, v5.4s, v6.4s, v7.4s}, [%[s]], #64\n"
        "       ld1     {v16.4s, v17.4s, v18.4s, v19.4s}, [%[s]], #64\n"
        "       ld1     {v20.4s, v21.4s, v22.4s, v23.4s}, [%[s]], #64\n"
        "       st1     {v0.4s, v1.4s, v2.4s, v3.4s}, [%[d]], #64\n"
        "       st1     {v4.4s, v5.4s, v6.4s, v7.4s}, [%[d]], #64\n"
        "       st1     {v16.4s, v17.4s, v18.4s, v19.4s}, [%[d]], #64\n"
        "       st1     {v20.4s, v21.4s, v22.4s, v23.4s}, [%[d]], #64\n"
        "       add     %[s], %[s], %[gap]\n"
        "       subs    %[n], %[n], #1\n"
        "       b.ne    1b\n"
        : [s] "+r"(src), [d] "+r"(tile), [n] "+r"(in_blocks)
        : [gap] "r"(gap)
        : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23",
          "memory", "cc");
    return;
  }
  for (int64_t b = 0; b < in_blocks; ++b) {
    std::memcpy(tile + b * npix * 4, src + b * plane * 4, static_cast<size_t>(npix) * 4 * sizeof(float));
  }
}

// Packs output pixels [first, first + npix) (npix <= 16) of a strided input: each output pixel's input
// pixel, of every input block, into `tile` ([in_blocks][npix][4]).
void gatherTile(float* tile, const float* src, const Conv1x1Fp32& c, int64_t first, int64_t npix) {
  const Conv1x1Steps& s = c.steps;
  int64_t offsets[kConv1x1Tile];
  int64_t y = first / s.out_width, x = first % s.out_width;
  for (int64_t i = 0; i < npix; ++i) {
    offsets[i] = 4 * (y * s.step_y * s.in_width + x * s.step_x);
    if (++x == s.out_width) x = 0, ++y;
  }
  for (int64_t b = 0; b < c.in_blocks; ++b, tile += 4 * npix) {
    const float* block = src + b * 4 * s.in_pixels;
    for (int64_t i = 0; i < npix; ++i) vst1q_f32(tile + 4 * i, vld1q_f32(block + offsets[i]));
  }
}

// Products of output pixels [first, first + npix) through packed 16-pixel tiles and a packed remainder.
// dst and src are the output (at its first output block) and input images.
void tiledProduct(float* dst, const float* src, const float* weights, const float* bias, const Conv1x1Fp32& c,
                  int64_t blocks, int64_t first, int64_t npix, float* tile, bool fused) {
  const int64_t end = first + npix;
  int64_t p = first;
  if (!c.steps.strided()) {  // whole tiles first, their kernel chosen once
    for (; p + kConv1x1Tile <= end; p += kConv1x1Tile) {
      packTile(tile, src + 4 * p, c.in_blocks, kConv1x1Tile, c.pixels);
      product(dst + 4 * p, tile, weights, bias, c, blocks, kConv1x1Tile, fused);
    }
  }
  for (; p < end; p += kConv1x1Tile) {
    const int64_t n = std::min(kConv1x1Tile, end - p);
    if (c.steps.strided()) {
      gatherTile(tile, src, c, p, n);
    } else {
      packTile(tile, src + 4 * p, c.in_blocks, n, c.pixels);
    }
    product(dst + 4 * p, tile, weights, bias, c, blocks, n, fused);
  }
}

// The bias step on pixels [first, first + npix) of `blocks` output blocks from dst (block stride
// 4 * c.pixels), unless the kernels fused it.
void postOp(float* dst, const float* bias, const Conv1x1Fp32& c, int64_t blocks, int64_t first, int64_t npix,
            bool fused) {
  if (bias == nullptr || fused) return;
  if (first == 0 && npix == c.pixels) {
    c.post_op(dst, bias, static_cast<size_t>(npix), static_cast<size_t>(blocks));
    return;
  }
  for (int64_t j = 0; j < blocks; ++j) {
    c.post_op(dst + 4 * (c.pixels * j + first), bias + 4 * j, static_cast<size_t>(npix), 1);
  }
}

// Packing pays from 17 pixels up (a plane of 16 or fewer is its own packed tile); a strided input is
// always gathered.
bool packs(int64_t pixels, bool strided) { return strided || pixels > kConv1x1Tile; }

}  // namespace

int conv1x1TileActivation(int activation) { return activation >= 0 && activation <= 2 ? activation : -1; }

size_t conv1x1ScratchBytes(int64_t in_blocks, int64_t pixels, int threads, bool strided) {
  if (!packs(pixels, strided)) return 0;
  return static_cast<size_t>(256 * in_blocks * threads);
}

void conv1x1ImageFp32(float* dst, const float* src, const float* weights, const Conv1x1Fp32& c, int& threads) {
  const int64_t plane = c.pixels;
  const int64_t weight_stride = 16 * c.in_blocks + c.weight_skip;
  const int T = std::max(threads, 1);
  const bool fused = c.bias != nullptr && c.tile_activation >= 0;
  const bool pack = packs(plane, c.steps.strided());
  auto tileOf = [&](int t) {
    return c.scratch != nullptr && t < c.scratch_threads ? c.scratch + t * 64 * c.in_blocks : nullptr;
  };
  if (plane > 128 * T && plane > c.out_blocks && tileOf(T - 1) != nullptr) {
    const int64_t chunk = (plane + T - 1) / T;
#pragma omp parallel for num_threads(T) schedule(static)
    for (int t = 0; t < T; ++t) {
      const int64_t first = t * chunk;
      const int64_t npix = std::min(plane, first + chunk) - first;
      if (npix <= 0) continue;
      tiledProduct(dst, src, weights, c.bias, c, c.out_blocks, first, npix, tileOf(t), fused);
      postOp(dst, c.bias, c, c.out_blocks, first, npix, fused);
    }
    return;
  }
  const int workers = static_cast<int>(std::min<int64_t>(T, c.out_blocks));
  threads = workers;
  const int64_t chunk = (c.out_blocks + workers - 1) / workers;
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int t = 0; t < workers; ++t) {
    const int64_t first = t * chunk;
    const int64_t count = std::min(c.out_blocks, first + chunk) - first;
    if (count < 1) continue;
    float* out = dst + 4 * plane * first;
    const float* w = weights + weight_stride * first;
    float* tile = tileOf(t);
    const float* bias = c.bias != nullptr ? c.bias + 4 * first : nullptr;
    if (pack && tile != nullptr) {
      tiledProduct(out, src, w, bias, c, count, 0, plane, tile, fused);
    } else {
      // Without packing the whole plane is read in place: its blocks are [in_blocks][plane][4] already.
      product(out, src, w, bias, c, count, plane, fused);
    }
    postOp(out, bias, c, count, 0, plane, fused);
  }
}

}  // namespace nolkllm
