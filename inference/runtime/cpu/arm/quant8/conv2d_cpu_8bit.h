// What the int8 and uint8 leaves of Conv2d do alike, over bytes of type T: the tensors they read
// re-checked at creation, the road for the current shapes, the images of a batch, the general road over
// a padded copy, the flattened fully-connected rows and the scalar NCHW loop. Each leaf keeps its own
// requantisation, weight copies, scratch and kernels.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "inference/runtime/cpu/arm/int8/conv_int8_weights.h"
#include "inference/runtime/cpu/arm/quant8/nc8hw8.h"
#include "inference/runtime/cpu/arm/common/pad_planes.h"
#include "inference/runtime/cpu/op/conv2d_cpu.h"

namespace nolkllm {

template <typename T>
class Conv2dCPU8Bit : public Conv2dCPU {
 protected:
  // kRows: per-pixel rows against 16-deep weight steps (the uint8 leaf's GEMM path).
  enum class Road { kNone, kReference, kRows, kTiles, kFullyConnected, kGeneral };

  // The NC8HW8 images of one forward (planes in pixels, image sizes in bytes).
  struct Images {
    int64_t count, in_channels, in_blocks, in_plane, in_image;
    int64_t out_channels, out_blocks, out_plane, out_image;
    const T* src;
    T* dst;
  };

  Conv2dCPU8Bit(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                const lite::Conv2dParam& param, Runtime* runtime, const char* leaf);

  static int64_t blocks8(int64_t channels) { return (channels + 7) / 8; }

  // NCHW: whether the kernel and the bias (if any) hold what the scalar loop reads (logged otherwise);
  // true in other formats.
  bool referenceTensorsReadable() const;
  // The blocks and taps of the NC8HW8 weights.
  Int8ConvShape blockedShape() const;
  // The NC8HW8 weights' bytes, with the raw bias copied into bias_int32_ (zeros without one); null
  // (logged) when a tensor is shorter than that.
  const T* blockedWeights(const Int8ConvShape& s);

  // The family's resize, then road_ (and is_fully_connected_, conv1x1_) for the current shapes and
  // `threads`: 1x1 tiles when Ho * Wo > 64 threads and the leaf's tilesPay, else 1x1 rows.
  int resizeRoad(int threads);
  // Whether a 1x1 layer of many pixels takes the 8-pixel tiles rather than the rows: each leaf's own
  // choice.
  virtual bool tilesPay(int64_t out_channels, int64_t height) const = 0;

  // The images of an NC8HW8 forward; false (logged) when the format is not computed or a feature map
  // lacks the bytes.
  bool forwardImages(Images& im) const;

  template <class Fn>
  static void eachImage(const Images& im, Fn fn) {
    for (int64_t n = 0; n < im.count; ++n) fn(im.src + n * im.in_image, im.dst + n * im.out_image);
  }

  // The input image padded for the general road's `c` (convPadding), in bytes.
  template <class Conv>
  static size_t paddedImageBytes(const Conv& c) {
    const PlanePadding p = convPadding(c);
    return static_cast<size_t>(c.in_blocks * p.out_h * p.out_w * 8);
  }

  // The general road: `compute(src, dst, conv)` per image, over a copy in `padded` padded with the input
  // zero point `zi` when `padded_copy` (its taps add (zi - zi)(w - zw) = 0, as the clipped windows).
  template <class Conv, class Compute>
  int forwardGeneral(const Images& im, const Conv& c, bool padded_copy, std::vector<T>& padded, int32_t zi,
                     Compute compute) const {
    if (padded_copy && padded.size() < paddedImageBytes(c)) {
      NOLK_LOGE_F("forward", "%s: no scratch for the padded image.", leaf_);
      return -1;
    }
    if (!padded_copy) {
      eachImage(im, [&](const T* src, T* dst) { compute(src, dst, c); });
      return 0;
    }
    const PlanePadding padding = convPadding(c);
    const Conv over = convOverPadded(c);
    eachImage(im, [&](const T* src, T* dst) {
      padPlanes(padded.data(), src, im.in_blocks, 8, padding, static_cast<uint8_t>(zi));
      compute(padded.data(), dst, over);
    });
    return 0;
  }

  // The flattened fully-connected road: each image's C * H * W values in NCHW order, each through
  // `convert`, form one row (its tail past them stays zero); `gemm(row, dst)` computes the image.
  template <class Convert, class Gemm>
  void forwardFlattened(const Images& im, int8_t* row, Convert convert, Gemm gemm) const {
    eachImage(im, [&](const T* src, T* dst) {
      flattenNC8HW8(src, im.in_channels, im.in_plane, row, convert);
      gemm(row, dst);
    });
  }

  // NCHW, single-threaded: the sum of (a - zi)(w - zw) over each output's taps (dilations honoured),
  // wrapped to int32, through `requantize(sum, bias, oc)`.
  template <class Requantize>
  int forwardReference(int64_t zi, int64_t zw, Requantize requantize) const;

  const char* leaf_;
  Road road_ = Road::kNone;
  std::vector<int32_t> bias_int32_;  // raw bias, one entry per (padded) channel; zeros without one
};

template <typename T>
template <class Requantize>
int Conv2dCPU8Bit<T>::forwardReference(int64_t zi, int64_t zw, Requantize requantize) const {
  const std::vector<int> in = nchw(bottom_), out = nchw(top_);
  const std::vector<int>& k = kernel_->dims_;
  const int64_t images = std::abs(in[0]);
  const auto* src = static_cast<const T*>(blockData(bottom_, images * in[1] * in[2] * in[3], 1, "forward"));
  auto* dst = static_cast<T*>(blockData(top_, images * out[1] * out[2] * out[3], 1, "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  const auto* w = static_cast<const T*>(kernel_->memory_);
  const auto* bias = bias_ != nullptr ? static_cast<const int32_t*>(bias_->memory_) : nullptr;
  auto store = [&](int64_t at, int64_t oc, int64_t sum) {
    dst[at] = requantize(static_cast<int32_t>(static_cast<uint32_t>(sum)), bias != nullptr ? bias[oc] : 0, oc);
  };
  if (flattensInput()) {
    // Each image's C * H * W values, in order, against the kernel's as many input channels.
    const int64_t flat = k[1];
    for (int64_t n = 0; n < images; ++n) {
      for (int64_t oc = 0; oc < out[1]; ++oc) {
        int64_t sum = 0;
        for (int64_t i = 0; i < flat; ++i) sum += (src[n * flat + i] - zi) * (w[oc * flat + i] - zw);
        store(n * out[1] + oc, oc, sum);
      }
    }
    return 0;
  }
  for (int64_t n = 0; n < images; ++n) {
    for (int64_t oc = 0; oc < out[1]; ++oc) {
      for (int64_t oh = 0; oh < out[2]; ++oh) {
        for (int64_t ow = 0; ow < out[3]; ++ow) {
          int64_t sum = 0;
          for (int64_t ic = 0; ic < in[1]; ++ic) {
            for (int64_t ky = 0; ky < k[2]; ++ky) {
              const int64_t y = oh * strides_[2] - pads_[0] + ky * dilations_[2];
              if (y < 0 || y >= in[2]) continue;
              for (int64_t kx = 0; kx < k[3]; ++kx) {
                const int64_t x = ow * strides_[3] - pads_[3] + kx * dilations_[3];
                if (x < 0 || x >= in[3]) continue;
                sum += (src[((n * in[1] + ic) * in[2] + y) * in[3] + x] - zi) *
                       (w[((oc * k[1] + ic) * k[2] + ky) * k[3] + kx] - zw);
              }
            }
          }
          store(((n * out[1] + oc) * out[2] + oh) * out[3] + ow, oc, sum);
        }
      }
    }
  }
  return 0;
}

extern template class Conv2dCPU8Bit<int8_t>;
extern template class Conv2dCPU8Bit<uint8_t>;

}  // namespace nolkllm
