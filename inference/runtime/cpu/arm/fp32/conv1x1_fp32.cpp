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

// Packs `npix` pixels of every input block into `tile` ([in_blocks][npix][4]).
void packTile(float* tile, const float* src, int64_t in_blocks, int64_t npix, int64_t plane) {
  for (int64_t b = 0; b < in_blocks; ++b) {
    std::memcpy(tile + b * npix * 4, src + b * plane * 4, static_cast<size_t>(npix) * 4 * sizeof(float));
  }
}

// Products through packed 16-pixel tiles and a packed remainder.
void tiledProduct(float* dst, const float* src, const float* weights, const Conv1x1Fp32& c, int64_t blocks,
                  int64_t npix, float* tile) {
  const int64_t plane = c.pixels;
  int64_t p = 0;
  for (; p + kTile <= npix; p += kTile) {
    packTile(tile, src + 4 * p, c.in_blocks, kTile, plane);
    gemmFp32ForNC4HW4Tile16(dst + 4 * p, tile, weights, c.in_blocks, 4 * plane, blocks, c.weight_skip);
  }
  const int64_t rest = npix - p;
  if (rest == 0) return;
  packTile(tile, src + 4 * p, c.in_blocks, rest, plane);
  if (rest == 1) {
    gemmFp32ForNC4HW4Tile1(dst + 4 * p, tile, weights, c.in_blocks, 4 * plane, blocks, c.weight_skip);
  } else {
    gemmFp32ForNC4HW4(dst + 4 * p, tile, weights, c.in_blocks, 4 * plane, blocks, rest, c.weight_skip);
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
      if (tile != nullptr && c.in_blocks >= 4 && c.out_blocks >= 4 && npix >= 17) {
        tiledProduct(out, in, weights, c, c.out_blocks, npix, tile);
      } else {
        directProduct(out, in, weights, c.in_blocks, c.out_blocks, npix, plane, weight_stride);
      }
      if (c.bias == nullptr) continue;
      for (int64_t j = 0; j < c.out_blocks; ++j) {
        c.post_op(out + 4 * plane * j, c.bias + 4 * j, static_cast<size_t>(npix), 1);
      }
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
    if (tile != nullptr && plane >= 17 && c.out_blocks >= 4 * workers && c.in_blocks >= 4) {
      tiledProduct(out, src, w, c, count, plane, tile);
    } else if (plane == 1) {
      gemmFp32ForNC4HW4Tile1(out, src, w, c.in_blocks, 4 * plane, count, c.weight_skip);
    } else {
      directProduct(out, src, w, c.in_blocks, count, plane, plane, weight_stride);
    }
    if (c.bias != nullptr) c.post_op(out, c.bias + 4 * first, static_cast<size_t>(plane), static_cast<size_t>(count));
  }
}

}  // namespace nolkllm
