#include "inference/runtime/cpu/arm/quant8/softmax_cpu_8bit.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "inference/runtime/cpu/arm/quant8/fixed_point.h"

namespace nolkllm {

namespace {

template <class T>
struct Softmax8BitNames;
template <>
struct Softmax8BitNames<int8_t> {
  static constexpr const char* kForward = "SoftmaxCPUINT8::forward\n";
  static constexpr const char* kBlocked = "SoftmaxCPUINT8 NC8HW8 forward";
  static constexpr const char* kPlain = "SoftmaxCPUINT8 NCHW forward";
};
template <>
struct Softmax8BitNames<uint8_t> {
  static constexpr const char* kForward = "SoftmaxCPU UINT8::forward\n";
  static constexpr const char* kBlocked = "SoftmaxCPU UINT8 NC8HW8 forward";
  static constexpr const char* kPlain = "SoftmaxCPU UINT8 NCHW forward";
};

// The difference d (<= 0) to the row maximum, times the input scale, as Q5.26, exponentiated to Q0.31.
inline int32_t expOfDifference(int32_t d, const SoftmaxQuantParams& p) {
  return fixedExpNegative5(fixedMulHigh(static_cast<int32_t>(static_cast<uint32_t>(d) << p.left_shift), p.multiplier));
}

inline int8x16_t load16(const int8_t* p) { return vld1q_s8(p); }
inline uint8x16_t load16(const uint8_t* p) { return vld1q_u8(p); }
inline int8x16_t max16(int8x16_t a, int8x16_t b) { return vmaxq_s8(a, b); }
inline uint8x16_t max16(uint8x16_t a, uint8x16_t b) { return vmaxq_u8(a, b); }
inline int32_t maxAcross(int8x16_t v) { return vmaxvq_s8(v); }
inline int32_t maxAcross(uint8x16_t v) { return vmaxvq_u8(v); }

// The largest code of a row: 32 bytes a step where the row is contiguous, then the rest one by one.
template <class T>
int32_t rowMax(const T* src, const int64_t* offsets, int64_t count, bool contiguous, int32_t lowest) {
  int32_t m = lowest;
  int64_t k = 0;
  if (contiguous && count >= 32) {
    auto a = load16(src), b = load16(src + 16);
    for (k = 32; k + 32 <= count; k += 32) {
      a = max16(a, load16(src + k));
      b = max16(b, load16(src + k + 16));
    }
    m = maxAcross(max16(a, b));
  }
  for (; k < count; ++k) m = std::max<int32_t>(m, src[offsets[k]]);
  return m;
}

// One row of `count` codes at src[offsets[k]], written to dst[offsets[k]]: the exponentials summed in
// Q12.19, the sum normalised into [1, 2) and inverted once, each exponential scaled by it to 256 ths.
// `contiguous` tells that offsets[k] is k.
template <class T>
void softmaxRow(T* dst, const T* src, const int64_t* offsets, int64_t count, bool contiguous,
                const SoftmaxQuantParams& p) {
  constexpr int32_t zero_code = std::is_signed<T>::value ? -128 : 0;
  const int32_t m = rowMax(src, offsets, count, contiguous, zero_code);
  uint64_t wide = 0;
  for (int64_t k = 0; k < count; ++k) {
    const int32_t d = src[offsets[k]] - m;
    if (d >= p.diff_min) wide += static_cast<uint32_t>(fixedRoundingShiftRight(expOfDifference(d, p), 12));
  }
  // Saturated rather than wrapped past 8192 (2^32 in Q12.19): every sum of 512 or more already gives 0.
  const uint32_t sum = static_cast<uint32_t>(std::min<uint64_t>(wide, UINT32_MAX));
  const int c = sum == 0 ? 32 : __builtin_clz(sum);
  const int32_t r = fixedOneOverOnePlusX(
      static_cast<int32_t>((c == 32 ? 0u : sum << c) - 0x80000000u));
  const int exponent = 35 - c;
  for (int64_t k = 0; k < count; ++k) {
    const int32_t d = src[offsets[k]] - m;
    int32_t q = 0;
    if (d >= p.diff_min && exponent < 32) {
      q = fixedRoundingShiftRight(fixedMulHigh(r, expOfDifference(d, p)), exponent);
    }
    dst[offsets[k]] = static_cast<T>(std::min(std::max(q + zero_code, zero_code), zero_code + 255));
  }
}

// Byte offset of index k along dimension j of a [N, C, H, W] tensor, NCHW or NC8HW8.
struct Walk {
  int64_t stride[4];
  bool blocked;
  int64_t at(int j, int64_t k) const {
    return blocked && j == 1 ? (k / 8) * stride[1] + k % 8 : k * stride[j];
  }
};

Walk walkOf(const std::vector<int>& d, bool blocked) {
  const int64_t H = d[2], W = d[3];
  if (blocked) {
    const int64_t CB = (static_cast<int64_t>(d[1]) + 7) / 8;
    return {{8 * H * W * CB, 8 * H * W, 8 * W, 8}, true};
  }
  return {{d[1] * H * W, H * W, W, 1}, false};
}

}  // namespace

template <class T>
SoftmaxCPU8Bit<T>::SoftmaxCPU8Bit(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                  std::vector<Tensor*>& weights, const lite::SoftmaxParam& param, Runtime* runtime)
    : SoftmaxCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_) return;
  params_ = std::make_unique<SoftmaxQuantParams>();
  params_->input_scale = bottom_->scale_;
  params_->input_zero_point = bottom_->zero_point_;
  valid_ = getSoftmaxQuantizeParams(*params_);
  // Below 2^-27 the scale would need a right shift, which the fixed-point steps do not take.
  if (valid_ && (params_->left_shift < 0 || params_->left_shift > 31)) {
    NOLK_LOGE_F("create", "Softmax: input scale %g is too small for the 8-bit softmax.", bottom_->scale_);
    valid_ = false;
  }
}

template <class T>
int SoftmaxCPU8Bit<T>::forward() {
  using Names = Softmax8BitNames<T>;
  NOLK_LOGD("%s", Names::kForward);
  if (data_format_ != 0 && data_format_ != 3) return 0;
  NOLK_LOGD("%s", data_format_ == 3 ? Names::kBlocked : Names::kPlain);
  if (bottom_->dims_.size() != 4 || axis_ < 0 || axis_ > 3) {
    NOLK_LOGE_F("forward", "Softmax: needs a 4-D input and an axis in 0..3, got %d dims and axis %d.",
                static_cast<int>(bottom_->dims_.size()), axis_);
    return -1;
  }
  std::vector<int> d = nchw(bottom_);
  d[0] = std::abs(d[0]);
  for (int v : d) {
    if (v <= 0) return 0;
  }
  const bool blocked = data_format_ == 3;
  const Walk walk = walkOf(d, blocked);
  const int64_t count = walk.stride[0] * d[0];
  const T* src = static_cast<const T*>(blockData(bottom_, count, 1, "forward"));
  T* dst = static_cast<T*>(blockData(top_, count, 1, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  // The row runs along the axis; the other three dimensions, outermost first, number the rows.
  const int a0 = (axis_ + 1) % 4, a1 = (axis_ + 2) % 4, a2 = (axis_ + 3) % 4;
  std::vector<int64_t> offsets(static_cast<size_t>(d[axis_]));
  bool contiguous = true;
  for (int64_t k = 0; k < d[axis_]; ++k) {
    offsets[static_cast<size_t>(k)] = walk.at(axis_, k);
    contiguous = contiguous && offsets[static_cast<size_t>(k)] == k;
  }
  const int64_t rows = static_cast<int64_t>(d[a0]) * d[a1] * d[a2];
  const SoftmaxQuantParams& p = *params_;
  const int threads = blocked ? std::max(1, num_of_threads_) : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t i2 = i % d[a2], i1 = (i / d[a2]) % d[a1], i0 = i / d[a2] / d[a1];
    const int64_t base = walk.at(a0, i0) + walk.at(a1, i1) + walk.at(a2, i2);
    softmaxRow(dst + base, src + base, offsets.data(), d[axis_], contiguous, p);
  }
  return 0;
}

template class SoftmaxCPU8Bit<int8_t>;
template class SoftmaxCPU8Bit<uint8_t>;

}  // namespace nolkllm
