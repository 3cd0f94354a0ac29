/*
 * Runs the 8-bit depthwise convolution in NC8HW8 and NCHW. NC8HW8 splits (image, channel block)
 * items over workers in one parallel loop. Each item builds a Block with its plane pointers, bias
 * and requantisation lanes, then takes either the tile road (3x3 assembly tiles over the input or
 * a per-worker padded copy sized by depthwise8BitScratchBytes) or the border/interior path of
 * single windows. Int8Lanes and UInt8Lanes supply the per-type loads, zero points and stores, so
 * one set of templates serves both types. depthwise8BitTensors checks the model's kernel and bias
 * and pads the bias to whole blocks.
 */
#include "inference/runtime/cpu/arm/quant8/depthwise_8bit.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/asm/uint8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/quant8/conv_tensor_bytes.h"
#include "inference/runtime/cpu/arm/fp32/conv_general_fp32.h"
#include "inference/runtime/cpu/arm/common/pad_planes.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"

namespace nolkllm {

namespace {

// Per type: 8 lanes loaded as 16-bit differences from their zero point, 8 requantised lanes stored, and
// whether multipliers and shifts are per channel.
struct Int8Lanes {
  using T = int8_t;
  // int8 weights carry no zero point here, so weight() only widens; multipliers and shifts are
  // read per channel.
  static constexpr bool kPerChannel = true;
  static Int8Lanes of(const Depthwise8Bit& d) { return {vdup_n_s8(static_cast<int8_t>(d.input_zero_point))}; }
  int8x8_t zi;
  // vsubl_s8 widens before it subtracts, so x - zi (range -255..255) stays exact in 16 bits.
  int16x8_t input(const int8_t* p) const { return vsubl_s8(vld1_s8(p), zi); }
  static int16x8_t weight(const int8_t* p) { return vmovl_s8(vld1_s8(p)); }
  static void store(int8_t* p, int32x4_t lo, int32x4_t hi, const RequantLanes& q_lo, const RequantLanes& q_hi,
                    int16x8_t zo) {
    vst1_s8(p, requantizeInt8x8(lo, hi, q_lo, q_hi, zo));
  }
};

struct UInt8Lanes {
  using T = uint8_t;
  static constexpr bool kPerChannel = false;
  static UInt8Lanes of(const Depthwise8Bit& d) {
    return {vdup_n_u8(static_cast<uint8_t>(d.input_zero_point)), vdup_n_u8(static_cast<uint8_t>(d.weight_zero_point))};
  }
  uint8x8_t zi, zw;
  // The unsigned difference wraps in 16 bits, and read as signed it is the true difference: x = 3
  // and zi = 5 give 65534, which reads as -2.
  int16x8_t input(const uint8_t* p) const { return vreinterpretq_s16_u16(vsubl_u8(vld1_u8(p), zi)); }
  int16x8_t weight(const uint8_t* p) const { return vreinterpretq_s16_u16(vsubl_u8(vld1_u8(p), zw)); }
  static void store(uint8_t* p, int32x4_t lo, int32x4_t hi, const RequantLanes& q_lo, const RequantLanes& q_hi,
                    int16x8_t zo) {
    vst1_u8(p, requantizeUInt8x8(lo, hi, q_lo, q_hi, zo));
  }
};

// One channel block of one image.
template <class L>
struct Block {
  using T = typename L::T;
  const T* src;      // the block's input plane
  T* dst;            // its output plane
  const T* weights;  // its kh * kw taps
  const int32_t* bias;
  const int32_t* multipliers;
  const int32_t* shifts;
  int32x4_t bias_lo, bias_hi;
  RequantLanes q_lo, q_hi;
  int16x8_t zo;
  L lanes;
};

template <class L>
Block<L> blockOf(const typename L::T* src, typename L::T* dst, const typename L::T* weights, const Depthwise8Bit& d,
                 int64_t b) {
  // int8 reads the block's 8 multipliers and shifts at 8 * b; uint8 has one pair for the tensor,
  // broadcast to both halves below.
  const int32_t* mult = L::kPerChannel ? d.multipliers + 8 * b : d.multipliers;
  const int32_t* shift = L::kPerChannel ? d.shifts + 8 * b : d.shifts;
  // The bias is read 8 values per block, so it must cover whole blocks; depthwise8BitTensors pads
  // it with zeros.
  Block<L> k{src,
             dst,
             weights,
             d.bias + 8 * b,
             mult,
             shift,
             vld1q_s32(d.bias + 8 * b),
             vld1q_s32(d.bias + 8 * b + 4),
             L::kPerChannel ? requantLanes(mult, shift) : requantLanes(*mult, *shift),
             L::kPerChannel ? requantLanes(mult + 4, shift + 4) : requantLanes(*mult, *shift),
             vdupq_n_s16(static_cast<int16_t>(d.output_zero_point)),
             L::of(d)};
  return k;
}

// One output pixel over `rows` x `cols` taps: the first at input pixel `pixel` and weight tap `tap`,
// kernel rows `row_step` input pixels apart, taps `tap_step` apart.
template <class L>
void windowPixel(const Block<L>& k, typename L::T* out, int64_t pixel, int64_t tap, int64_t rows, int64_t cols,
                 int64_t row_step, int64_t tap_step, int64_t kw) {
  // lo holds channels 0-3 and hi channels 4-7, both starting at the bias; each tap adds (w - zw)(x
  // - zi) in 32 bits.
  int32x4_t lo = k.bias_lo, hi = k.bias_hi;
  for (int64_t r = 0; r < rows; ++r) {
    // pixel and row_step count pixels, so byte offsets are 8 times them, one pixel being 8 channel
    // bytes.
    const typename L::T* in = k.src + 8 * (pixel + r * row_step);
    const typename L::T* w = k.weights + 8 * (tap + r * kw);
    for (int64_t c = 0; c < cols; ++c) {
      // Taps of one kernel row lie tap_step input pixels apart (the horizontal dilation) but are
      // adjacent in the weights.
      const int16x8_t x = k.lanes.input(in + 8 * c * tap_step);
      const int16x8_t wv = k.lanes.weight(w + 8 * c);
      lo = vmlal_s16(lo, vget_low_s16(wv), vget_low_s16(x));
      hi = vmlal_high_s16(hi, wv, x);
    }
  }
  L::store(out, lo, hi, k.q_lo, k.q_hi, k.zo);
}

// A tile run of `count` pixels (a multiple of 4) along one output row from input pixel `in`, kernel rows
// row_step bytes apart: horizontal stride 1 (any 3x3-class kernel) or 2 (3x3).
void tiles(const Block<Int8Lanes>& k, int8_t* out, const int8_t* in, int64_t count, int64_t row_step,
           const Depthwise8Bit& d) {
  // The int8 stride-2 kernel gets 0 as the weight zero point, since int8 weights carry none.
  if (d.sw == 2) {
    depthwise3x3Stride2Int8ForNC8HW8Tile4x8(out, in, k.weights, k.bias, d.output_zero_point, d.input_zero_point, 0,
                                            count, row_step, k.multipliers, k.shifts);
    return;
  }
  depthwiseInt8ForNC8HW8Tile4x8(out, in, k.weights, k.bias, d.output_zero_point, d.input_zero_point, count, 32,
                                8 * d.kw, d.kh, d.kw, row_step, 8, k.multipliers, k.shifts);
}
void tiles(const Block<UInt8Lanes>& k, uint8_t* out, const uint8_t* in, int64_t count, int64_t row_step,
           const Depthwise8Bit& d) {
  if (d.sw == 2) {
    depthwise3x3Stride2UInt8ForNC8HW8Tile4x8(out, in, k.weights, k.bias, d.output_zero_point, d.input_zero_point,
                                             d.weight_zero_point, count, row_step, k.multipliers, k.shifts);
    return;
  }
  depthwiseUInt8ForNC8HW8Tile4x8(out, in, k.weights, k.bias, d.output_zero_point, d.input_zero_point, count, 32,
                                 8 * d.kw, d.kh, d.kw, row_step, 8, k.multipliers, k.shifts, d.weight_zero_point);
}

// Stride 1: every output row of the block in one call over `plane` (w pixels a row), the kernel's taps
// held in registers throughout.
void planeTiles(const Block<Int8Lanes>& k, const int8_t* plane, int64_t w, const Depthwise8Bit& d) {
  // Kernel rows are 8 * w * dh bytes apart in the plane, and successive output rows start 8 * w *
  // sh bytes apart.
  depthwise3x3Int8ForNC8HW8Plane4x8(k.dst, plane, k.weights, k.bias, d.output_zero_point, d.input_zero_point, d.Ho,
                                    d.Wo, 8 * w * d.dh, 8 * w * d.sh, k.multipliers, k.shifts);
}
void planeTiles(const Block<UInt8Lanes>& k, const uint8_t* plane, int64_t w, const Depthwise8Bit& d) {
  depthwise3x3UInt8ForNC8HW8Plane4x8(k.dst, plane, k.weights, k.bias, d.output_zero_point, d.input_zero_point, d.Ho,
                                     d.Wo, 8 * w * d.dh, 8 * w * d.sh, k.multipliers, k.shifts, d.weight_zero_point);
}

// The tile road's plane: the input itself, or the padded copy of width `w` pixels.
struct TilePlane {
  bool in_place;
  int64_t h, w;
};

bool tileRoad(const Depthwise8Bit& d) {
  return d.tile_interior && d.kh == 3 && d.kw == 3 && d.dw == 1 && (d.sw == 1 || d.sw == 2) && d.Ho > 0 && d.Wo > 0;
}

TilePlane tilePlaneOf(const Depthwise8Bit& d) {
  // Reading in place needs no padding and rows of at least 4 outputs, so every tile's windows lie
  // inside the input.
  const bool padded = d.pad_top != 0 || d.pad_right != 0 || d.pad_bottom != 0 || d.pad_left != 0;
  if (!padded && d.Wo >= 4) return {true, d.H, d.W};
  // The copy holds exactly the rows and columns the windows reach, widened to at least 4 outputs.
  // For example, Ho = 5, sh = 2, dh = 1 gives 4 * 2 + 2 + 1 = 11 rows, and Wo = 2, sw = 2 gives (4
  // - 1) * 2 + 3 = 9 columns.
  return {false, (d.Ho - 1) * d.sh + 2 * d.dh + 1, (std::max<int64_t>(d.Wo, 4) - 1) * d.sw + 3};
}

// Every output row of one block in tiles over `plane` (w pixels a row): a row of 4k + r pixels in k
// tiles and, for r > 0, one more over its last 4 pixels (recomputing some with the same bytes); a row
// narrower than a tile through a 4-pixel buffer. Stride 1 takes the whole plane in one call.
template <class L>
void tileBlock(const Block<L>& k, const typename L::T* plane, int64_t w, const Depthwise8Bit& d) {
  using T = typename L::T;
  if (d.sw == 1) {
    planeTiles(k, plane, w, d);
    return;
  }
  // For example, Wo = 10 gives whole = 8 (two tiles). One more tile then covers pixels 6 to 9 and
  // rewrites 6 and 7 with the same values.
  const int64_t row_step = 8 * w * d.dh, whole = d.Wo / 4 * 4;
  for (int64_t oy = 0; oy < d.Ho; ++oy) {
    const T* in = plane + 8 * oy * d.sh * w;
    T* out = k.dst + 8 * oy * d.Wo;
    // When Wo < 4, a full tile goes into the stack buffer and only its first Wo pixels are copied
    // out; tilePlaneOf makes the copy wide enough for 4 windows.
    if (whole == 0) {
      T row[32];
      tiles(k, row, in, 4, row_step, d);
      std::memcpy(out, row, static_cast<size_t>(8 * d.Wo));
      continue;
    }
    tiles(k, out, in, whole, row_step, d);
    // The input start moves sw pixels for each output pixel.
    if (whole != d.Wo) tiles(k, out + 8 * (d.Wo - 4), in + 8 * (d.Wo - 4) * d.sw, 4, row_step, d);
  }
}

template <class L>
void depthwiseBlock(const Block<L>& k, const Depthwise8Bit& d, const ConvGeometryFp32& g,
                    const ConvInteriorFp32& interior) {
  // Border pixels come first, each over the part of its window inside the input; the taps outside
  // add nothing, as a zero-point fill would.
  forEachBorderPixel(g, interior, [&](int64_t oy, int64_t ox) {
    const ConvWindowTapsFp32 t = convWindowTapsFp32(g, oy, ox);
    windowPixel(k, k.dst + 8 * (oy * d.Wo + ox), t.pixel, t.first_row * d.kw + t.first_col, t.rows, t.cols,
                d.W * d.dh, d.dw, d.kw);
  });
  // This path tiles interiors only at stride 1; stride-2 interiors go one pixel at a time.
  const bool tiled = d.tile_interior && d.kh == 3 && d.kw == 3 && d.sh == 1 && d.sw == 1 && d.dw == 1;
  const int64_t width = interior.col_end - interior.col_begin;
  for (int64_t oy = interior.row_begin; oy < interior.row_end && width > 0; ++oy) {
    // first is the input pixel under the top-left tap of the row's first interior window.
    const int64_t first = (oy * d.sh - d.pad_top) * d.W + interior.col_begin * d.sw - d.pad_left;
    typename L::T* out = k.dst + 8 * (oy * d.Wo + interior.col_begin);
    // For example, width 10 puts 8 pixels in two tiles and leaves 2 for windowPixel.
    const int64_t tiled_count = tiled ? width / 4 * 4 : 0;
    if (tiled_count > 0) tiles(k, out, k.src + 8 * first, tiled_count, 8 * d.W * d.dh, d);
    for (int64_t i = tiled_count; i < width; ++i) {
      windowPixel(k, out + 8 * i, first + i * d.sw, 0, d.kh, d.kw, d.W * d.dh, d.dw, d.kw);
    }
  }
}

template <class L>
void depthwiseNC8HW8(const typename L::T* src, typename L::T* dst, const typename L::T* weights,
                     const Depthwise8Bit& d) {
  const ConvGeometryFp32 g{d.H,  d.W,  d.Ho, d.Wo, d.kh, d.kw, d.sh, d.sw, d.dh, d.dw,
                           d.pad_top, d.pad_right, d.pad_bottom, d.pad_left, 1};
  const ConvInteriorFp32 interior = convInteriorFp32(g);
  // Channels round up to whole 8-channel blocks, and the padding lanes are computed like the
  // others.
  const int64_t blocks = (d.C + 7) / 8;
  const int64_t items = d.images * blocks;
  // There is at least one worker and never more than there are items. chunk is ceil(items /
  // workers), so items = 10 and threads = 4 give chunks of 3, 3, 3 and 1.
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(items, d.threads)));
  const bool road = tileRoad(d);
  const TilePlane plane = road ? tilePlaneOf(d) : TilePlane{};
  const int64_t scratch_bytes = depthwise8BitScratchBytes(d);
  // A plane that needs a padded copy leaves the tile road when no scratch was given or
  // scratch_bytes is 0.
  const bool tiled = road && (plane.in_place || (scratch_bytes > 0 && d.scratch != nullptr));
  const PlanePadding padding{d.H, d.W, plane.h, plane.w, d.pad_top, d.pad_left};
  const int64_t chunk = (items + workers - 1) / workers;
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int t = 0; t < workers; ++t) {
    // Each worker owns the scratch slice at t * scratch_bytes; workers never exceed threads, so
    // the caller's threads slices cover them all.
    auto* copy = scratch_bytes > 0 ? static_cast<typename L::T*>(d.scratch) + t * scratch_bytes : nullptr;
    for (int64_t item = t * chunk; item < std::min(items, (t + 1) * chunk); ++item) {
      // Each (image, block) plane is contiguous in NC8HW8, so item = n * blocks + b addresses it
      // directly; b alone picks the weights, bias and multipliers.
      const int64_t b = item % blocks;
      const Block<L> k = blockOf<L>(src + 8 * item * d.H * d.W, dst + 8 * item * d.Ho * d.Wo,
                                    weights + 8 * b * d.kh * d.kw, d, b);
      if (!tiled) {
        depthwiseBlock(k, d, g, interior);
      } else if (plane.in_place) {
        tileBlock(k, k.src, d.W, d);
      } else {
        // The copy is rebuilt for every item, and its padding holds the input zero point so padded
        // taps add nothing.
        padPlanes(copy, k.src, 1, 8, padding, static_cast<uint8_t>(d.input_zero_point));
        tileBlock(k, copy, plane.w, d);
      }
    }
  }
}

template <class T>
void depthwiseNCHW(const T* src, T* dst, const T* weights, const Depthwise8Bit& d) {
  constexpr bool is_int8 = std::is_signed<T>::value;
  for (int64_t n = 0; n < d.images; ++n) {
    for (int64_t c = 0; c < d.C; ++c) {
      const T* plane = src + (n * d.C + c) * d.H * d.W;
      const T* w = weights + c * d.kh * d.kw;
      for (int64_t oy = 0; oy < d.Ho; ++oy) {
        for (int64_t ox = 0; ox < d.Wo; ++ox) {
          // Taps outside the input are skipped, which matches padding with the input zero point.
          int64_t sum = 0;
          for (int64_t ky = 0; ky < d.kh; ++ky) {
            const int64_t y = oy * d.sh - d.pad_top + ky * d.dh;
            if (y < 0 || y >= d.H) continue;
            for (int64_t kx = 0; kx < d.kw; ++kx) {
              const int64_t x = ox * d.sw - d.pad_left + kx * d.dw;
              if (x < 0 || x >= d.W) continue;
              sum += (int64_t{w[ky * d.kw + kx]} - d.weight_zero_point) *
                     (int64_t{plane[y * d.W + x]} - d.input_zero_point);
            }
          }
          // Only the low 32 bits of the 64-bit sum go on to requantisation.
          const int32_t acc = static_cast<int32_t>(static_cast<uint32_t>(sum));
          T& out = dst[((n * d.C + c) * d.Ho + oy) * d.Wo + ox];
          if constexpr (is_int8) {
            // int8 requantises per channel, while uint8 uses the single tensor-wide multiplier and
            // shift.
            out = requantizeToInt8(acc, d.bias[c], d.multipliers[c], d.shifts[c], d.output_zero_point);
          } else {
            out = requantizeToUInt8(acc, d.bias[c], d.multipliers[0], d.shifts[0], d.output_zero_point);
          }
        }
      }
    }
  }
}

}  // namespace

int64_t depthwise8BitScratchBytes(const Depthwise8Bit& d) {
  // Off the tile road no copy is ever made.
  if (!tileRoad(d)) return 0;
  const TilePlane p = tilePlaneOf(d);
  // The copy's width is that of the windows, widened to a whole tile by at most 3 strides.
  const PlanePadding windows{d.H, d.W, p.h, (d.Wo - 1) * d.sw + 3, d.pad_top, d.pad_left};
  // There is no scratch when the plane is read in place or when paddedCopyModest rejects a copy
  // for windows of 2 * dh + 1 rows and 3 columns.
  if (p.in_place || !paddedCopyModest(windows, 2 * d.dh + 1, 3)) return 0;
  // One block plane of the copy takes 8 bytes per pixel, one per channel.
  return 8 * p.h * p.w;
}

void depthwiseInt8ForNC8HW8(const int8_t* src, int8_t* dst, const int8_t* weights, const Depthwise8Bit& d) {
  NOLK_LOGD("depthwiseInt8ForNC8HW8 NC8HW8 forward num_of_threads_ %d", d.threads);
  depthwiseNC8HW8<Int8Lanes>(src, dst, weights, d);
}

void depthwiseUInt8ForNC8HW8(const uint8_t* src, uint8_t* dst, const uint8_t* weights, const Depthwise8Bit& d) {
  NOLK_LOGD("depthwiseUInt8ForNC8HW8 NC8HW8 forward num_of_threads_ %d", d.threads);
  depthwiseNC8HW8<UInt8Lanes>(src, dst, weights, d);
}

void depthwiseInt8ForNCHW(const int8_t* src, int8_t* dst, const int8_t* weights, const Depthwise8Bit& d) {
  depthwiseNCHW(src, dst, weights, d);
}

void depthwiseUInt8ForNCHW(const uint8_t* src, uint8_t* dst, const uint8_t* weights, const Depthwise8Bit& d) {
  depthwiseNCHW(src, dst, weights, d);
}

const void* depthwise8BitTensors(const Tensor* kernel, const Tensor* bias, bool nc8hw8, const char* leaf,
                                 std::vector<int32_t>& bias_out) {
  const std::vector<int>& k = kernel->dims_;
  // Only a channel multiplier of 1 is computed; k[1] is then the channel count.
  if (k[0] != 1) {
    NOLK_LOGE_F(leaf, "%s: kernel [%d, %d, %d, %d] has a channel multiplier; only 1 is computed.", leaf, k[0], k[1],
                k[2], k[3]);
    return nullptr;
  }
  const int64_t channels = k[1];
  // NC8HW8 weights and bias cover whole blocks: C = 3 needs 8 entries, so the kernel must hold 8 *
  // kh * kw bytes.
  const int64_t entries = nc8hw8 ? (channels + 7) / 8 * 8 : channels;
  const void* weights = convTensorBytes(kernel, entries * k[2] * k[3], 1, leaf, "kernel");
  if (weights == nullptr) return nullptr;
  // Bias entries past C stay 0, and all entries stay 0 without a bias tensor.
  bias_out.assign(static_cast<size_t>(entries), 0);
  if (bias != nullptr) {
    // The bias must hold at least C elements of 4 bytes each, and only the first C are copied.
    const void* values = convTensorBytes(bias, channels, 4, leaf, "bias");
    if (values == nullptr) return nullptr;
    std::memcpy(bias_out.data(), values, static_cast<size_t>(channels) * sizeof(int32_t));
  }
  return weights;
}

}  // namespace nolkllm
