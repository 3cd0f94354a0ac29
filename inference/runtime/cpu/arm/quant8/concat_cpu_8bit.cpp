/*
 * Concatenates quantised 8-bit feature maps for int8 and uint8. The constructor rejects an
 * unusable scale or zero point. forward checks layout and axis, fetches the output buffer sized in
 * channel blocks of x, and dispatches axis 3 to concatChannels and NCHW axis 1 to concatRows. Both
 * functions check every input against the output before writing any bytes. They then take a
 * ConcatRescale per input from rescaleOf: either a copy flag for matching quantisation, or the
 * float ratio, offset and clamp range used by rescaleByte. Channel joins use a whole-block path
 * when every input's channel count is a multiple of x, and a per-channel strided path otherwise.
 */
#include "inference/runtime/cpu/arm/quant8/concat_cpu_8bit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/utils/layout.h"
#include "inference/runtime/cpu/op/quant_layer_utils.h"

namespace nolkllm {

namespace {

template <class T>
struct Concat8BitNames;
template <>
struct Concat8BitNames<int8_t> {
  static constexpr const char* kLeaf = "ConcatCPUINT8";
  static constexpr const char* kFile = "inference/runtime/cpu/arm/int8/concat_cpu_int8";
  static constexpr const char* kOptimized = "inference/runtime/cpu/arm/int8/concat_cpu_int8_optimized";
  static constexpr const char* kKernel = "concatInt8ForNC8HW8";
};
template <>
struct Concat8BitNames<uint8_t> {
  static constexpr const char* kLeaf = "ConcatCPUUINT8";
  static constexpr const char* kFile = "inference/runtime/cpu/arm/uint8/concat_cpu_uint8";
  static constexpr const char* kOptimized = "inference/runtime/cpu/arm/uint8/concat_cpu_uint8_optimized";
  static constexpr const char* kKernel = "concatUInt8ForNC8HW8";
};

// An input scale of 0 is accepted here; the output scale must also be above 0 because rescaleOf
// divides by it.
bool usableScale(float s) { return std::isfinite(s) && s >= 0.0f; }

template <class T>
T rescaleByte(T q, const ConcatRescale& r) {
  // For example, input (scale 0.5, zero point 10) to output (0.25, 0) gives ratio 2 and offset
  // -20. A code of 20 becomes 40 - 20 = 20, plus the zero point 0, giving 20.
  const float v = r.ratio * static_cast<float>(q) + r.offset;
  // Far outside the type saturates anyway; the bound keeps the conversion defined.
  const float bounded = std::min(std::max(v, -65536.0f), 65536.0f);
  const int32_t out = static_cast<int32_t>(std::round(bounded)) + r.zero_point;
  // The clamp keeps the result within [lo, hi] from rescaleOf before the narrowing cast.
  return static_cast<T>(std::min(std::max(out, r.lo), r.hi));
}

// `count` bytes from src to dst, copied or rescaled in parallel.
template <class T>
void moveBytes(T* dst, const T* src, int64_t count, const ConcatRescale& r, int threads) {
  if (count <= 0) return;
  // Matching quantisation is a single-threaded memcpy.
  if (r.copy) {
    std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(T));
    return;
  }
#pragma omp parallel for num_threads(std::max(1, threads)) schedule(static)
  // Otherwise each byte is rescaled independently, so the bytes split freely across threads.
  for (int64_t i = 0; i < count; ++i) dst[i] = rescaleByte(src[i], r);
}

}  // namespace

template <class T>
ConcatCPU8Bit<T>::ConcatCPU8Bit(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                std::vector<Tensor*>& weights, const lite::ConcatParam& param, Runtime* runtime)
    : ConcatCPU(inputs, outputs, weights, param, runtime) {
  if (!valid_) return;
  // The output is judged first. When it fails, the loop does not run and the output error below is
  // logged instead.
  const bool output_ok = std::isfinite(top_->scale_) && top_->scale_ > 0.0f && zeroPointFits<T>(top_->zero_point_);
  for (size_t j = 0; j < bottoms_.size() && output_ok; ++j) {
    const FeatureMap* in = bottoms_[j];
    if (usableScale(in->scale_) && zeroPointFits<T>(in->zero_point_)) continue;
    NOLK_LOGE_F("create", "%s: input %d has unusable quantisation (scale %f, zero point %d).",
                Concat8BitNames<T>::kLeaf, static_cast<int>(j), in->scale_, in->zero_point_);
    valid_ = false;
    return;
  }
  if (!output_ok) {
    NOLK_LOGE_F("create", "%s: output has unusable quantisation (scale %f, zero point %d).", Concat8BitNames<T>::kLeaf,
                top_->scale_, top_->zero_point_);
    valid_ = false;
  }
}

template <class T>
ConcatRescale ConcatCPU8Bit<T>::rescaleOf(const FeatureMap* input) const {
  ConcatRescale r{};
  // Copy needs both scale and zero point equal. The remaining fields are still filled but the copy
  // paths do not read them.
  r.copy = input->scale_ == top_->scale_ && input->zero_point_ == top_->zero_point_;
  r.ratio = (1.0f / top_->scale_) * input->scale_;
  r.offset = r.ratio * static_cast<float>(-input->zero_point_);
  r.zero_point = top_->zero_point_;
  if (std::is_signed<T>::value) {
    // A fused activation keeps rescaled values at or above the real 0.
    r.lo = activation_ != 0 ? top_->zero_point_ : -128;
    r.hi = 127;
  } else {
    // uint8 keeps the full 0..255 range whatever activation_ is.
    r.lo = 0;
    r.hi = 255;
  }
  return r;
}

template <class T>
int ConcatCPU8Bit<T>::forward() {
  using Names = Concat8BitNames<T>;
  NOLK_LOGD("%s::forward\n", Names::kLeaf);
  // NCHW is accepted only for uint8; int8 must be NC8HW8.
  const bool nchw_ok = std::is_same<T, uint8_t>::value && data_format_ == 0;
  if (data_format_ != 3 && !nchw_ok) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "received unsupported data format in op Concat", Names::kFile, "forward");
    return -1;
  }
  // NC8HW8 is joined only along axis 3.
  if (data_format_ == 3 && axis_ != 3) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "Concat axis : %d not supported yet.", Names::kOptimized, Names::kKernel,
             axis_);
    return -1;
  }
  if (data_format_ == 0 && axis_ != 3 && axis_ != 1) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "ConcatCPUUINT8: received unsupported axis=%d of concat", Names::kFile,
             "forward", axis_);
    return -1;
  }
  const std::vector<int> out = nchw(top_);
  // x is the channel block: 8 lanes for NC8HW8, 1 for NCHW.
  const int x = data_format_ == 3 ? 8 : 1;
  const int64_t count = static_cast<int64_t>(ncxhwxCount(std::abs(out[0]), out[1], out[2], out[3], x));
  // An empty output returns success without reading any input.
  if (count <= 0) return 0;
  auto* dst = static_cast<T*>(blockData(top_, count, 1, "forward"));
  if (dst == nullptr) return -1;
  // Axis 3 joins channels. Axis 1 reaches concatRows only in NCHW, since NC8HW8 was limited to
  // axis 3 above.
  return axis_ == 3 ? concatChannels(dst, x) : concatRows(dst);
}

template <class T>
int ConcatCPU8Bit<T>::concatChannels(T* dst, int x) {
  const std::vector<int> out = nchw(top_);
  const int N = std::abs(out[0]), Co = out[1], H = out[2], W = out[3];
  const size_t HW = static_cast<size_t>(H) * W;
  std::vector<const T*> src(bottoms_.size());
  std::vector<int> channels(bottoms_.size());
  bool aligned = true;
  int running = 0;
  for (size_t j = 0; j < bottoms_.size(); ++j) {
    const std::vector<int> in = nchw(bottoms_[j]);
    // Batch, height and width must match the output. Channels must be non-negative and no more
    // than what remains, so running never exceeds Co.
    if (in[0] != out[0] || in[2] != H || in[3] != W || in[1] < 0 || in[1] > Co - running) {
      NOLK_LOGE_F("forward", "%s: input %d [%d, %d, %d, %d] does not fit the output [%d, %d, %d, %d].",
                  Concat8BitNames<T>::kLeaf, static_cast<int>(j), in[0], in[1], in[2], in[3], out[0], Co, H, W);
      return -1;
    }
    src[j] = static_cast<const T*>(blockData(bottoms_[j], ncxhwxCount(N, in[1], H, W, x), 1, "forward"));
    if (src[j] == nullptr) return -1;
    channels[j] = in[1];
    // aligned holds only if every input's channel count is a multiple of x; with x = 1 it always
    // holds.
    aligned = aligned && in[1] % x == 0;
    running += in[1];
  }
  // The inputs must fill the output's channels exactly; fewer is rejected here.
  if (running != Co) {
    NOLK_LOGE_F("forward", "%s: the inputs have %d channels, the output %d.", Concat8BitNames<T>::kLeaf, running, Co);
    return -1;
  }
  const int out_blocks = channelBlocks(Co, x);
  if (aligned) {
    // Whole blocks: per image, each input's image is the next piece of the output's.
    for (int n = 0; n < N; ++n) {
      // Output image n starts at n * out_blocks * HW * x. For example, with x = 8, HW = 4 and
      // inputs of 8 and 16 channels, the shares are 32 and 64 bytes of a 96-byte image.
      T* pos = dst + static_cast<size_t>(n) * out_blocks * HW * x;
      for (size_t j = 0; j < bottoms_.size(); ++j) {
        const int64_t share = static_cast<int64_t>(channels[j]) * HW;
        // With aligned channels, an input image is exactly channels * HW bytes, so image n of
        // input j starts at n * share.
        moveBytes(pos, src[j] + n * share, share, rescaleOf(bottoms_[j]), num_of_threads_);
        pos += share;
      }
    }
    return 0;
  }
  // c0 is the output channel where the current input's channels begin.
  int c0 = 0;
  for (size_t j = 0; j < bottoms_.size(); ++j) {
    const int C = channels[j], in_blocks = channelBlocks(C, x);
    const ConcatRescale r = rescaleOf(bottoms_[j]);
    const T* s = src[j];
#pragma omp parallel for num_threads(std::max(1, num_of_threads_)) schedule(static)
    // Each iteration is one (image, channel) pair, so no two iterations write the same output
    // byte.
    for (int i = 0; i < N * C; ++i) {
      const int n = i / C, c = i % C, oc = c0 + c;
      // Channel c sits in block c / x at lane c % x, and its pixels lie x bytes apart. With x = 8,
      // channel 11 is block 1, lane 3.
      const T* from = s + (static_cast<size_t>(n) * in_blocks + c / x) * HW * x + c % x;
      T* to = dst + (static_cast<size_t>(n) * out_blocks + oc / x) * HW * x + oc % x;
      for (size_t p = 0; p < HW; ++p) to[p * x] = r.copy ? from[p * x] : rescaleByte(from[p * x], r);
    }
    c0 += C;
  }
  return 0;
}

template <class T>
int ConcatCPU8Bit<T>::concatRows(T* dst) {
  const std::vector<int> out = nchw(top_);
  const int N = std::abs(out[0]), C = out[1], Ho = out[2], W = out[3];
  int row0 = 0;
  for (size_t j = 0; j < bottoms_.size(); ++j) {
    const std::vector<int> in = nchw(bottoms_[j]);
    // The same fit rules as for channels, applied to rows: every dim except height must match.
    if (in[0] != out[0] || in[1] != C || in[3] != W || in[2] < 0 || in[2] > Ho - row0) {
      NOLK_LOGE_F("forward", "%s: input %d [%d, %d, %d, %d] does not fit the output [%d, %d, %d, %d].",
                  Concat8BitNames<T>::kLeaf, static_cast<int>(j), in[0], in[1], in[2], in[3], out[0], C, Ho, W);
      return -1;
    }
    row0 += in[2];
  }
  if (row0 != Ho) {
    NOLK_LOGE_F("forward", "%s: the inputs have %d rows, the output %d.", Concat8BitNames<T>::kLeaf, row0, Ho);
    return -1;
  }
  // The second pass starts only after every input has fitted, so a mismatch returns -1 before any
  // byte is written.
  row0 = 0;
  for (FeatureMap* input : bottoms_) {
    const int H = input->dim(2);
    const int64_t plane = static_cast<int64_t>(H) * W;
    const T* src = static_cast<const T*>(blockData(input, N * C * plane, 1, "forward"));
    if (src == nullptr) return -1;
    const ConcatRescale r = rescaleOf(input);
#pragma omp parallel for num_threads(std::max(1, num_of_threads_)) schedule(static)
    for (int p = 0; p < N * C; ++p) {
      const T* from = src + p * plane;
      // Output plane p has Ho rows, and this input's rows start at row0. With Ho = 5 and inputs of
      // 2 and 3 rows, the second input's plane p starts at (5p + 2) * W.
      T* to = dst + (static_cast<size_t>(p) * Ho + row0) * W;
      for (int64_t i = 0; i < plane; ++i) to[i] = r.copy ? from[i] : rescaleByte(from[i], r);
    }
    row0 += H;
  }
  return 0;
}

// Explicit instantiations that back the extern declarations in the header.
template class ConcatCPU8Bit<int8_t>;
template class ConcatCPU8Bit<uint8_t>;

}  // namespace nolkllm
