#include "inference/runtime/cpu/arm/quant8/pooling_cpu_8bit.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstdlib>

namespace nolkllm {

namespace {

template <class T>
struct Pool8BitNames;
template <>
struct Pool8BitNames<int8_t> {
  static constexpr const char* kLeaf = "PoolingCPUINT8";
  static constexpr const char* kForward = "PoolingCPUINT8::forward\n";
  static constexpr const char* kPlainAverage = nullptr;
  static constexpr const char* kEnd = nullptr;
};
template <>
struct Pool8BitNames<uint8_t> {
  static constexpr const char* kLeaf = "PoolingCPUUINT8";
  static constexpr const char* kForward = "Pooling CPU UINT8::forward begin\n";
  static constexpr const char* kPlainAverage = "Pooling CPU UINT8 nchw::avg  begin\n";
  static constexpr const char* kEnd = "Pooling CPU UINT8::forward end\n";
};

inline void logStep(const char* text) {
  if (text != nullptr) NOLK_LOGD("%s", text);
}

// The 8 channels of one NC8HW8 pixel, and the 16-bit sums that hold a window of up to kSum16Taps of
// them exactly (sign-extended for int8, zero-extended for uint8, starting at the rounding half).
template <class T>
struct PoolLanes;
template <>
struct PoolLanes<int8_t> {
  using Bytes = int8x8_t;
  using Sum16 = int16x8_t;
  static constexpr int32_t kLowest = -128, kHighest = 127;
  static constexpr int64_t kSum16Taps = 257;
  static Bytes load(const int8_t* p) { return vld1_s8(p); }
  static void store(int8_t* p, Bytes v) { vst1_s8(p, v); }
  static Bytes lowest() { return vdup_n_s8(-128); }
  static Bytes max(Bytes a, Bytes b) { return vmax_s8(a, b); }
  static Sum16 sum16(int64_t start) { return vdupq_n_s16(static_cast<int16_t>(start)); }
  static Sum16 add16(Sum16 s, Bytes v) { return vaddw_s8(s, v); }
  static int16x8_t widen(Bytes v) { return vmovl_s8(v); }
  static int32x4_t low32(Sum16 s) { return vmovl_s16(vget_low_s16(s)); }
  static int32x4_t high32(Sum16 s) { return vmovl_high_s16(s); }
};
template <>
struct PoolLanes<uint8_t> {
  using Bytes = uint8x8_t;
  using Sum16 = uint16x8_t;
  static constexpr int32_t kLowest = 0, kHighest = 255;
  static constexpr int64_t kSum16Taps = 256;
  static Bytes load(const uint8_t* p) { return vld1_u8(p); }
  static void store(uint8_t* p, Bytes v) { vst1_u8(p, v); }
  static Bytes lowest() { return vdup_n_u8(0); }
  static Bytes max(Bytes a, Bytes b) { return vmax_u8(a, b); }
  static Sum16 sum16(int64_t start) { return vdupq_n_u16(static_cast<uint16_t>(start)); }
  static Sum16 add16(Sum16 s, Bytes v) { return vaddw_u8(s, v); }
  static int16x8_t widen(Bytes v) { return vreinterpretq_s16_u16(vmovl_u8(v)); }
  static int32x4_t low32(Sum16 s) { return vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(s))); }
  static int32x4_t high32(Sum16 s) { return vreinterpretq_s32_u32(vmovl_high_u16(s)); }
};

// floor(sum / count) for a sum that already holds the rounding half, so halves round up; 0 for an
// empty window.
template <class T>
inline T averageOf(int32_t sum, int64_t count) {
  if (count <= 0) return 0;
  const int32_t c = static_cast<int32_t>(count);
  const int32_t q = sum / c - (sum % c != 0 && sum < 0 ? 1 : 0);
  return static_cast<T>(std::min(std::max(q, PoolLanes<T>::kLowest), PoolLanes<T>::kHighest));
}

// One NC8HW8 output pixel from the window of `rows` x `cols` taps whose first tap is at `first`, the
// taps 8 bytes apart and the rows `row_step` bytes apart.
template <class T>
void maxPixel(T* out, const T* first, int64_t rows, int64_t cols, int64_t row_step) {
  using L = PoolLanes<T>;
  typename L::Bytes m = L::lowest();
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) m = L::max(m, L::load(first + r * row_step + c * 8));
  L::store(out, m);
}

template <class T>
void averagePixel(T* out, const T* first, int64_t rows, int64_t cols, int64_t row_step) {
  using L = PoolLanes<T>;
  const int64_t count = rows > 0 && cols > 0 ? rows * cols : 0;
  int32x4_t lo, hi;
  if (count <= L::kSum16Taps) {
    typename L::Sum16 s = L::sum16(count / 2);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < cols; ++c) s = L::add16(s, L::load(first + r * row_step + c * 8));
    lo = L::low32(s);
    hi = L::high32(s);
  } else {
    // Beyond kSum16Taps the 16-bit lanes would wrap: the large windows sum in 32 bits.
    lo = hi = vdupq_n_s32(static_cast<int32_t>(count / 2));
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t c = 0; c < cols; ++c) {
        const int16x8_t w = L::widen(L::load(first + r * row_step + c * 8));
        lo = vaddw_s16(lo, vget_low_s16(w));
        hi = vaddw_high_s16(hi, w);
      }
    }
  }
  int32_t sums[8];
  vst1q_s32(sums, lo);
  vst1q_s32(sums + 4, hi);
  for (int i = 0; i < 8; ++i) out[i] = averageOf<T>(sums[i], count);
}

// Every output pixel of one channel block: the border over windows clipped to the input, then the
// interior over whole windows without bounds tests.
template <class T, class Pixel>
void poolBlock(T* out, const T* in, const ConvGeometryFp32& g, const ConvInteriorFp32& interior, Pixel pixel) {
  const int64_t row_step = g.in_w * 8;
  forEachBorderPixel(g, interior, [&](int64_t oy, int64_t ox) {
    const ConvWindowTapsFp32 t = convWindowTapsFp32(g, oy, ox);
    pixel(out + (oy * g.out_w + ox) * 8, in + t.pixel * 8, t.rows, t.cols, row_step);
  });
  if (interior.col_end <= interior.col_begin) return;
  for (int64_t oy = interior.row_begin; oy < interior.row_end; ++oy) {
    for (int64_t ox = interior.col_begin; ox < interior.col_end; ++ox) {
      const T* first = in + ((oy * g.stride_h - g.pad_top) * g.in_w + ox * g.stride_w - g.pad_left) * 8;
      pixel(out + (oy * g.out_w + ox) * 8, first, g.kernel_h, g.kernel_w, row_step);
    }
  }
}

template <class T, class Pixel>
void poolForNC8HW8(T* dst, const T* src, int64_t planes, const ConvGeometryFp32& g, int threads, Pixel pixel) {
  const ConvInteriorFp32 interior = convInteriorFp32(g);
  const int64_t in_plane = g.in_h * g.in_w * 8, out_plane = g.out_h * g.out_w * 8;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int64_t p = 0; p < planes; ++p) poolBlock(dst + p * out_plane, src + p * in_plane, g, interior, pixel);
}

// The scalar road of NCHW data: `planes` channel planes one after another on the calling thread.
template <class T>
void poolForNCHW(T* dst, const T* src, int64_t planes, const ConvGeometryFp32& g, bool average) {
  for (int64_t p = 0; p < planes; ++p) {
    const T* in = src + p * g.in_h * g.in_w;
    T* out = dst + p * g.out_h * g.out_w;
    for (int64_t oy = 0; oy < g.out_h; ++oy) {
      for (int64_t ox = 0; ox < g.out_w; ++ox) {
        const ConvWindowTapsFp32 t = convWindowTapsFp32(g, oy, ox);
        const int64_t count = t.rows * t.cols;
        int32_t sum = static_cast<int32_t>(count / 2), m = PoolLanes<T>::kLowest;
        for (int64_t r = 0; r < t.rows; ++r) {
          for (int64_t c = 0; c < t.cols; ++c) {
            const int32_t v = in[t.pixel + r * g.in_w + c];
            sum += v;
            m = std::max(m, v);
          }
        }
        out[oy * g.out_w + ox] = average ? averageOf<T>(sum, count) : static_cast<T>(m);
      }
    }
  }
}

// a * b * c, or -1 (which no buffer holds) when a factor is negative.
int64_t extentOf(int64_t a, int64_t b, int64_t c) { return a < 0 || b < 0 || c < 0 ? -1 : a * b * c; }

}  // namespace

template <class T>
int PoolingCPU8Bit<T>::forward() {
  using Names = Pool8BitNames<T>;
  logStep(Names::kForward);
  if (data_format_ != 0 && data_format_ != 3) {
    logStep(Names::kEnd);
    NOLK_LOGE_F("forward", "%s: data format %d is not supported.", Names::kLeaf, data_format_);
    return -2;
  }
  const bool blocked = data_format_ == 3;
  const ConvGeometryFp32 g = windowGeometry();
  const int64_t channels = top_->dim(1);
  // Channel planes of the batch: NC8HW8 pools whole blocks, padding lanes included.
  const int64_t planes =
      channels < 0 ? -1 : std::abs(static_cast<int64_t>(top_->dim(0))) * (blocked ? (channels + 7) / 8 * 8 : channels);
  const int64_t in_count = extentOf(planes, g.in_h, g.in_w), out_count = extentOf(planes, g.out_h, g.out_w);
  const T* src = static_cast<const T*>(blockData(bottom_, in_count, 1, "forward"));
  T* dst = static_cast<T*>(blockData(top_, out_count, 1, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const bool average = pooling_type_ == 0;
  if (blocked) {
    const int threads = std::max(1, num_of_threads_);
    if (average) {
      poolForNC8HW8(dst, src, planes / 8, g, threads, averagePixel<T>);
    } else {
      poolForNC8HW8(dst, src, planes / 8, g, threads, maxPixel<T>);
    }
    return 0;
  }
  if (average) logStep(Names::kPlainAverage);
  poolForNCHW(dst, src, planes, g, average);
  logStep(Names::kEnd);
  return 0;
}

template class PoolingCPU8Bit<int8_t>;
template class PoolingCPU8Bit<uint8_t>;

}  // namespace nolkllm
