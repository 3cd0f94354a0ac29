/*
 * Copies planes of whole pixels into padded planes. padPlanes fills rows outside the source with
 * the fill byte, and splits every source row into left fill, copied pixels and right fill. Each
 * plane's source pointer moves on by a full in_h by in_w plane, even when rows are left out.
 */
#include "inference/runtime/cpu/arm/common/pad_planes.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstring>

namespace nolkllm {

namespace {

// memset for the short runs of a plane row, whose lengths are whole pixels (multiples of 8 bytes).
inline void fillBytes(uint8_t* d, uint8x16_t pattern, int64_t bytes) {
  for (int64_t n = bytes >> 4; n > 0; --n, d += 16) vst1q_u8(d, pattern);
  // A remainder below 8 bytes is never written, so lengths must be whole pixels.
  if ((bytes & 8) != 0) vst1_u8(d, vget_low_u8(pattern));
}

}  // namespace

// The compiler turns the 64-byte intrinsics into address arithmetic around them, so that loop is
// written out.
void copyPixelBytes(void* dst, const void* src, int64_t bytes) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // The guard is required because the loop decrements before it tests, so an n of 0 would wrap.
  if (int64_t n = bytes >> 6; n > 0) {
    asm volatile(
        "1:     ld1     {v0.16b, v1.16b, v2.16b, v3.16b}, [%[s]], #64\n"
        "       st1     {v0.16b, v1.16b, v2.16b, v3.16b}, [%[d]], #64\n"
        "       subs    %[n], %[n], #1\n"
        "       b.ne    1b\n"
        : [s] "+r"(s), [d] "+r"(d), [n] "+r"(n)
        :
        : "v0", "v1", "v2", "v3", "memory", "cc");
  }
  for (int64_t n = (bytes >> 4) & 3; n > 0; --n, s += 16, d += 16) vst1q_u8(d, vld1q_u8(s));
  if ((bytes & 8) != 0) vst1_u8(d, vld1_u8(s));
}

void padPlanes(void* dst, const void* src, int64_t planes, int64_t pixel_bytes, const PlanePadding& p, uint8_t fill) {
  const int64_t left = std::min(p.left, p.out_w) * pixel_bytes;
  // Clamped so only what fits is copied: in_w 5, out_w 7, left 1 copies 5 pixels, leaving 1 for
  // right.
  const int64_t copied = std::max<int64_t>(0, std::min(p.in_w, p.out_w - p.left)) * pixel_bytes;
  const int64_t row_bytes = p.out_w * pixel_bytes, right = row_bytes - left - copied;
  const uint8x16_t pattern = vdupq_n_u8(fill);
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  for (int64_t plane = 0; plane < planes; ++plane, in += p.in_h * p.in_w * pixel_bytes) {
    for (int64_t y = 0; y < p.out_h; ++y, out += row_bytes) {
      const int64_t iy = y - p.top;
      if (iy < 0 || iy >= p.in_h) {
        fillBytes(out, pattern, row_bytes);
        continue;
      }
      fillBytes(out, pattern, left);
      copyPixelBytes(out + left, in + iy * p.in_w * pixel_bytes, copied);
      fillBytes(out + left + copied, pattern, right);
    }
  }
}

}  // namespace nolkllm
