/*
 * Adds two quantised 8-bit tensors in NC8HW8 layout element by element, for int8 and uint8 through
 * one template. The constructor checks that the three zero points fit T, copies scales and zero
 * points into AddQuantParams, and takes validity from getAddQuantizeParams. forward checks shapes
 * and layout, fetches the three byte buffers and hands the pixels to addForNC8HW8, which splits
 * them over OpenMP workers. For each 8-lane pixel, each input has its zero point subtracted, is
 * shifted left by 20 and rescaled by its own pair. The two are added, rescaled by the output pair,
 * offset by the output zero point and saturated to T.
 */
#include "inference/runtime/cpu/arm/quant8/add_cpu_8bit.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstdlib>

#include "base/utils/layout.h"
#include "inference/runtime/cpu/arm/quant8/conv_nc8hw8_split.h"
#include "inference/runtime/cpu/arm/quant8/nc8hw8.h"
#include "inference/runtime/cpu/arm/quant8/requantize.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

namespace {

// Per-type strings passed to the shape check and the log calls.
template <class T>
struct Add8BitNames;
template <>
struct Add8BitNames<int8_t> {
  static constexpr const char* kLeaf = "AddCPUINT8";
  static constexpr const char* kFile = "inference/runtime/cpu/arm/int8/add_cpu_int8";
  static constexpr const char* kBegin = "AddCPUINT8::forward begin ";
};
template <>
struct Add8BitNames<uint8_t> {
  static constexpr const char* kLeaf = "AddCPUUINT8";
  static constexpr const char* kFile = "inference/runtime/cpu/arm/uint8/add_cpu_uint8";
  static constexpr const char* kBegin = "AddCPUUINT8::forward begin ";
};

// Headroom both inputs get before their rescaling, so the rounding of the common scale loses nothing.
constexpr int kLeftShift = 20;

// Constants for one forward: each zero point repeated in all eight 16-bit lanes, plus the
// multiplier and shift lanes for each input and for the output.
struct AddLanes {
  int16x8_t zp1, zp2, zpo;
  RequantLanes q1, q2, qo;
};

inline int16x8_t widen(int8x8_t v) { return vmovl_s8(v); }
// uint8 codes 0..255 fit in int16, so reinterpreting the widened unsigned lanes as signed keeps
// their values.
inline int16x8_t widen(uint8x8_t v) { return vreinterpretq_s16_u16(vmovl_u8(v)); }
inline int8x8_t load8(const int8_t* p) { return vld1_s8(p); }
inline uint8x8_t load8(const uint8_t* p) { return vld1_u8(p); }
// Narrowing saturates: int8 to [-128, 127], and uint8 through vqmovun to [0, 255], so negative
// sums store 0.
inline void store8(int8_t* p, int16x8_t r) { vst1_s8(p, vqmovn_s16(r)); }
inline void store8(uint8_t* p, int16x8_t r) { vst1_u8(p, vqmovun_s16(r)); }

// Lanes requantised by q; kLeft false: no lane of q has a left pre-shift, which is then left out.
template <bool kLeft>
inline int32x4_t rescale(int32x4_t x, const RequantLanes& q) {
  return kLeft ? requantizeLanes(x, q) : requantizeShiftedLanes(x, q);
}

// One input's 8 codes to the common scale: (x - zp) * 2^20, rescaled by its pair.
template <bool kLeft, class T>
inline void rescaleInput(const T* p, int16x8_t zp, const RequantLanes& q, int32x4_t& lo, int32x4_t& hi) {
  // Code minus zero point fits in int16 because the constructor checked the zero points fit T; for
  // uint8 it spans -255..255. After the shift by 20, 255 * 2^20 is about 2.7e8, well inside int32.
  const int16x8_t d = vsubq_s16(widen(load8(p)), zp);
  lo = rescale<kLeft>(vshlq_n_s32(vmovl_s16(vget_low_s16(d)), kLeftShift), q);
  hi = rescale<kLeft>(vshlq_n_s32(vmovl_s16(vget_high_s16(d)), kLeftShift), q);
}

// One pixel (8 lanes) of the sum.
template <bool kLeft, class T>
inline void addPixel(T* y, const T* a, const T* b, const AddLanes& k) {
  int32x4_t a_lo, a_hi, b_lo, b_hi;
  rescaleInput<kLeft>(a, k.zp1, k.q1, a_lo, a_hi);
  rescaleInput<kLeft>(b, k.zp2, k.q2, b_lo, b_hi);
  // The rescaled inputs are summed in 32 bits, rescaled by the output pair, then narrowed with
  // saturation to int16.
  const int16x8_t sum = vcombine_s16(vqmovn_s32(rescale<kLeft>(vaddq_s32(a_lo, b_lo), k.qo)),
                                     vqmovn_s32(rescale<kLeft>(vaddq_s32(a_hi, b_hi), k.qo)));
  // The output zero point is added with a saturating int16 add before the final saturating narrow
  // to T.
  store8(y, vqaddq_s16(sum, k.zpo));
}

// k by value: the byte stores could alias a referenced k, whose lanes would be reloaded every pixel.
template <bool kLeft, class T>
void addPixels(T* y, const T* a, const T* b, Range pixels, const AddLanes k) {
  // p counts 8-lane pixels, so its byte offset in every tensor is 8 * p.
  for (int64_t p = pixels.begin; p < pixels.end; ++p) addPixel<kLeft>(y + 8 * p, a + 8 * p, b + 8 * p, k);
}

// The tensors' pixels (8 lanes each) as one run, split over the threads; the left pre-shifts are left
// out when none of the three pairs has one.
template <class T>
void addForNC8HW8(T* y, const T* a, const T* b, int64_t pixels, const AddQuantParams& p, int threads) {
  // Narrowing the zero points to int16 loses nothing, since each was checked to fit T.
  const AddLanes k{vdupq_n_s16(static_cast<int16_t>(p.input1_zero_point)),
                   vdupq_n_s16(static_cast<int16_t>(p.input2_zero_point)),
                   vdupq_n_s16(static_cast<int16_t>(p.output_zero_point)),
                   requantLanes(p.input1_multiplier, p.input1_shift),
                   requantLanes(p.input2_multiplier, p.input2_shift),
                   requantLanes(p.output_multiplier, p.output_shift)};
  // The choice is made once per call and holds for every worker and pixel.
  const bool left = p.input1_shift < 0 || p.input2_shift < 0 || p.output_shift < 0;
  // There are at least 1 worker and no more workers than pixels: 3 pixels with 4 threads give 3
  // workers, and 0 or negative threads give 1.
  const int64_t workers = std::max<int64_t>(1, std::min<int64_t>(pixels, threads));
#pragma omp parallel for num_threads(static_cast<int>(workers)) schedule(static)
  for (int64_t t = 0; t < workers; ++t) {
    // Worker t handles the range chunkOf returns for it. With the static schedule, each thread
    // gets whole iterations.
    const Range r = chunkOf(pixels, workers, t);
    if (left) {
      addPixels<true>(y, a, b, r, k);
    } else {
      addPixels<false>(y, a, b, r, k);
    }
  }
}

}  // namespace

template <class T>
AddCPU8Bit<T>::AddCPU8Bit(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                          std::vector<Tensor*>& weights, const lite::AddParam& param, Runtime* runtime)
    : AddCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_) return;
  const FeatureMap* maps[3] = {bottom_, bottom2_, top_};
  for (const FeatureMap* m : maps) {
    // A zero point outside T ends construction invalid before params_ is created.
    if (zeroPointFits<T>(m->zero_point_)) continue;
    NOLK_LOGE_F("create", "%s: zero point %d lies outside the type.", Add8BitNames<T>::kLeaf, m->zero_point_);
    valid_ = false;
    return;
  }
  params_ = std::make_unique<AddQuantParams>();
  params_->input1_scale = bottom_->scale_;
  params_->input1_zero_point = bottom_->zero_point_;
  params_->input2_scale = bottom2_->scale_;
  params_->input2_zero_point = bottom2_->zero_point_;
  params_->output_scale = top_->scale_;
  params_->output_zero_point = top_->zero_point_;
  // Validity now depends on getAddQuantizeParams, which reads the scales and zero points set just
  // above.
  valid_ = getAddQuantizeParams(*params_);
}

template <class T>
int AddCPU8Bit<T>::resize() {
  // The output gets the first input's NCHW dims; the second input's shape is checked only in
  // forward.
  return setOutputShape(top_, nchw(bottom_));
}

template <class T>
int AddCPU8Bit<T>::forward() {
  using Names = Add8BitNames<T>;
  // A nonzero result from the shape check is returned unchanged.
  if (const int result = checkSameInputShapes(Names::kFile, Names::kLeaf, bottom_, bottom2_); result != 0) {
    return result;
  }
  // Only data format 3 (NC8HW8) is computed. Any other format logs and returns 0 with the output
  // unwritten.
  if (data_format_ != 3) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "received unsupported data format in op Add", Names::kFile, "forward");
    return 0;
  }
  NOLK_LOGD("%s", Names::kBegin);
  const std::vector<int> d = nchw(bottom_);
  // The sign of the batch dim is dropped. Channels round up to blocks of 8, so 13 channels give 2
  // blocks, 16 lanes per pixel, 3 of them padding.
  const int N = std::abs(d[0]), H = d[2], W = d[3], blocks = (d[1] + 7) / 8;
  // Bytes in each tensor. For example, N = 1 with 2 blocks of 4 x 4 pixels gives 256.
  const int64_t count = static_cast<int64_t>(N) * blocks * H * W * 8;
  if (count <= 0) return 0;
  // blockData is asked for count elements of 1 byte; any null result below makes forward return -1
  // before anything is written.
  auto* y = static_cast<T*>(blockData(top_, count, 1, "forward"));
  const auto* a = static_cast<const T*>(blockData(bottom_, count, 1, "forward"));
  const auto* b = static_cast<const T*>(blockData(bottom2_, count, 1, "forward"));
  if (y == nullptr || a == nullptr || b == nullptr) return -1;
  // count / 8 is the number of 8-lane pixels.
  addForNC8HW8(y, a, b, count / 8, *params_, num_of_threads_);
  return 0;
}

// Explicit instantiations that back the extern declarations in the header.
template class AddCPU8Bit<int8_t>;
template class AddCPU8Bit<uint8_t>;

}  // namespace nolkllm
