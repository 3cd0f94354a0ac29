// Padded copies of blocked planes, so that a convolution's border pixels read whole windows and go
// through the same kernels as its interior, and the pixel copy they use.
#pragma once

#include <cstdint>

namespace nolkllm {

struct PlanePadding {
  int64_t in_h, in_w;    // source plane
  int64_t out_h, out_w;  // padded plane
  int64_t top, left;     // where the source's first pixel lands (both >= 0)
};

// Whether a padded copy stays within the source plane grown by twice the kernel's extent on each axis,
// as the copy of every "same" or "full" convolution does. Beyond it the windows reach far into the
// padding (pads or strides out of all proportion, as only a damaged model declares them): the
// convolutions then clip their windows to the source instead of allocating a plane mostly of padding.
inline bool paddedCopyModest(const PlanePadding& p, int64_t extent_h, int64_t extent_w) {
  return p.out_h <= p.in_h + 2 * extent_h && p.out_w <= p.in_w + 2 * extent_w;
}

// A convolution's padded plane, in which every tap of every output pixel lies, whether it needs one, and
// the convolution over it without pads. `Conv` holds H, W, Ho, Wo, kh, kw, sh, sw, dh, dw, pad_top and
// pad_left.
template <class Conv>
PlanePadding convPadding(const Conv& c) {
  const int64_t h = (c.Ho - 1) * c.sh + (c.kh - 1) * c.dh + 1, w = (c.Wo - 1) * c.sw + (c.kw - 1) * c.dw + 1;
  return {c.H, c.W, h > 1 ? h : 1, w > 1 ? w : 1, c.pad_top, c.pad_left};
}

template <class Conv>
bool convNeedsPaddedCopy(const Conv& c) {
  const PlanePadding p = convPadding(c);
  return c.pad_top > 0 || c.pad_left > 0 || p.out_h > c.H || p.out_w > c.W;
}

// Needed and modest (paddedCopyModest).
template <class Conv>
bool convTakesPaddedCopy(const Conv& c) {
  return convNeedsPaddedCopy(c) && paddedCopyModest(convPadding(c), (c.kh - 1) * c.dh + 1, (c.kw - 1) * c.dw + 1);
}

template <class Conv>
Conv convOverPadded(const Conv& c) {
  const PlanePadding p = convPadding(c);
  Conv r = c;
  r.H = p.out_h;
  r.W = p.out_w;
  r.pad_top = r.pad_left = 0;
  return r;
}

// memcpy for runs of whole pixels (a multiple of 8 bytes): 64 bytes per load and store, then 16, then
// 8. The library's memcpy spends about twice the instructions on runs of a few hundred bytes.
void copyPixelBytes(void* dst, const void* src, int64_t bytes);

// Copies `planes` planes of pixels of pixel_bytes bytes (a multiple of 8) into padded planes; every byte outside the source
// holds `fill` (0 for fp32 zeros, the input zero point for 8-bit data). Source pixels beyond the padded
// plane are left out.
void padPlanes(void* dst, const void* src, int64_t planes, int64_t pixel_bytes, const PlanePadding& p, uint8_t fill);

}  // namespace nolkllm
