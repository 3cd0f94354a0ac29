#include "inference/runtime/cpu/arm/fp32/conv1x1_fp32.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"

namespace nolkllm {

namespace {

constexpr int64_t kTile = 16;

// Products of `blocks` output blocks with `npix` pixels (starting at dst / src), plain loops.
void directProduct(float* dst, const float* src, const float* weights, int64_t in_blocks, int64_t blocks,
                   int64_t npix, int64_t plane, int64_t weight_stride) {
  for (int64_t j = 0; j < blocks; ++j) {
    const float* w0 = weights + j * weight_stride;
    float* out = dst + j * 4 * plane;
    for (int64_t i = 0; i < npix; ++i) {
      float32x4_t acc = vdupq_n_f32(0.0f);
      for (int64_t b = 0; b < in_blocks; ++b) {
        const float* s = src + (b * plane + i) * 4;
        const float* w = w0 + 16 * b;
        acc = vfmaq_n_f32(acc, vld1q_f32(w), s[0]);
        acc = vfmaq_n_f32(acc, vld1q_f32(w + 4), s[1]);
        acc = vfmaq_n_f32(acc, vld1q_f32(w + 8), s[2]);
        acc = vfmaq_n_f32(acc, vld1q_f32(w + 12), s[3]);
      }
      vst1q_f32(out + 4 * i, acc);
    }
  }
}

// Packs `npix` pixels of every input block into `tile` ([in_blocks][npix][4]). A whole tile's 256
// bytes a block go by four 64-byte loads and stores: memcpy, and the compiler's code for the 64-byte
// intrinsics, take about twice the instructions.
void packTile(float* tile, const float* src, int64_t in_blocks, int64_t npix, int64_t plane) {
  if (npix == kTile && in_blocks > 0) {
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

// Products through packed 16-pixel tiles and a packed remainder. Returns the pixels from the first on
// whose bias and activation the tiles applied (their whole tiles when c.tile_activation allows).
int64_t tiledProduct(float* dst, const float* src, const float* weights, const float* bias, const Conv1x1Fp32& c,
                     int64_t blocks, int64_t npix, float* tile) {
  const int64_t plane = c.pixels;
  const bool fused = bias != nullptr && c.tile_activation >= 0;
  int64_t p = 0;
  for (; p + kTile <= npix; p += kTile) {
    packTile(tile, src + 4 * p, c.in_blocks, kTile, plane);
    if (fused) {
      gemmFp32ForNC4HW4Tile16Bias(dst + 4 * p, tile, weights, c.in_blocks, 4 * plane, blocks, c.weight_skip, bias,
                                  c.tile_activation);
    } else {
      gemmFp32ForNC4HW4Tile16(dst + 4 * p, tile, weights, c.in_blocks, 4 * plane, blocks, c.weight_skip);
    }
  }
  const int64_t finished = fused ? p : 0;
  const int64_t rest = npix - p;
  if (rest == 0) return finished;
  packTile(tile, src + 4 * p, c.in_blocks, rest, plane);
  if (rest == 1) {
    gemmFp32ForNC4HW4Tile1(dst + 4 * p, tile, weights, c.in_blocks, 4 * plane, blocks, c.weight_skip);
  } else {
    gemmFp32ForNC4HW4(dst + 4 * p, tile, weights, c.in_blocks, 4 * plane, blocks, rest, c.weight_skip);
  }
  return finished;
}

// The bias step on pixels [first, npix) of `blocks` output blocks from dst (block stride 4 * c.pixels).
void postOpFrom(float* dst, const float* bias, const Conv1x1Fp32& c, int64_t blocks, int64_t first, int64_t npix) {
  if (bias == nullptr || first >= npix) return;
  if (first == 0 && npix == c.pixels) {
    c.post_op(dst, bias, static_cast<size_t>(npix), static_cast<size_t>(blocks));
    return;
  }
  for (int64_t j = 0; j < blocks; ++j) {
    c.post_op(dst + 4 * (c.pixels * j + first), bias + 4 * j, static_cast<size_t>(npix - first), 1);
  }
}

bool packsOver(int64_t in_blocks, int64_t out_blocks, int64_t pixels, int threads) {
  return in_blocks >= 4 && out_blocks >= 4 && (pixels > 64 || (pixels >= 17 && out_blocks >= 4 * threads));
}

}  // namespace

size_t conv1x1ScratchBytes(int64_t in_blocks, int64_t out_blocks, int64_t pixels, int threads) {
  if (!packsOver(in_blocks, out_blocks, pixels, threads)) return 0;
  return static_cast<size_t>(256 * in_blocks * threads);
}

void conv1x1ImageFp32(float* dst, const float* src, const float* weights, const Conv1x1Fp32& c, int& threads) {
  const int64_t plane = c.pixels;
  const int64_t weight_stride = 16 * c.in_blocks + c.weight_skip;
  const int T = std::max(threads, 1);
  auto tileOf = [&](int t) {
    return c.scratch != nullptr && t < c.scratch_threads ? c.scratch + t * 64 * c.in_blocks : nullptr;
  };
  if (plane > 128 * T && plane > c.out_blocks) {
    const int64_t chunk = (plane + T - 1) / T;
#pragma omp parallel for num_threads(T) schedule(static)
    for (int t = 0; t < T; ++t) {
      const int64_t first = t * chunk;
      const int64_t npix = std::min(plane, first + chunk) - first;
      if (npix <= 0) continue;
      float* out = dst + 4 * first;
      const float* in = src + 4 * first;
      float* tile = tileOf(t);
      int64_t finished = 0;
      if (tile != nullptr && c.in_blocks >= 4 && c.out_blocks >= 4 && npix >= 17) {
        finished = tiledProduct(out, in, weights, c.bias, c, c.out_blocks, npix, tile);
      } else {
        directProduct(out, in, weights, c.in_blocks, c.out_blocks, npix, plane, weight_stride);
      }
      postOpFrom(out, c.bias, c, c.out_blocks, finished, npix);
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
    int64_t finished = 0;
    if (tile != nullptr && plane >= 17 && c.out_blocks >= 4 * workers && c.in_blocks >= 4) {
      finished = tiledProduct(out, src, w, bias, c, count, plane, tile);
    } else if (plane == 1) {
      gemmFp32ForNC4HW4Tile1(out, src, w, c.in_blocks, 4 * plane, count, c.weight_skip);
    } else {
      directProduct(out, src, w, c.in_blocks, count, plane, plane, weight_stride);
    }
    postOpFrom(out, bias, c, count, finished, plane);
  }
}

}  // namespace nolkllm
