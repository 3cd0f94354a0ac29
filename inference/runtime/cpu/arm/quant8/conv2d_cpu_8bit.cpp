/*
 * Supplies the type-independent pieces of the 8-bit Conv2d leaves. These pieces check that the
 * NCHW kernel and bias have the bytes the scalar loop reads, and size and fetch the NC8HW8 weights
 * with an int32 bias copy padded to whole blocks. They also pick road_ after the family's resize
 * and fill the image geometry of one forward. forwardImages reads road_, so resizeRoad must run
 * first.
 */
#include "inference/runtime/cpu/arm/quant8/conv2d_cpu_8bit.h"

#include <cstring>

#include "inference/runtime/cpu/arm/quant8/conv_tensor_bytes.h"

namespace nolkllm {

template <typename T>
Conv2dCPU8Bit<T>::Conv2dCPU8Bit(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                std::vector<Tensor*>& weights, const lite::Conv2dParam& param, Runtime* runtime,
                                const char* leaf)
    : Conv2dCPU(inputs, outputs, weights, param, runtime), leaf_(leaf) {}

template <typename T>
bool Conv2dCPU8Bit<T>::referenceTensorsReadable() const {
  // Only format 0 (NCHW) reads the raw kernel and bias in the scalar loop.
  if (data_format_ != 0) return true;
  const std::vector<int>& k = kernel_->dims_;
  // The kernel needs one byte per weight; the bias needs k[0] entries of 4 bytes.
  return convTensorBytes(kernel_, static_cast<int64_t>(k[0]) * k[1] * k[2] * k[3], 1, leaf_, "kernel") != nullptr &&
         (bias_ == nullptr || convTensorBytes(bias_, k[0], 4, leaf_, "bias") != nullptr);
}

template <typename T>
Int8ConvShape Conv2dCPU8Bit<T>::blockedShape() const {
  const std::vector<int>& k = kernel_->dims_;
  // For example, kernel [12, 3, 3, 3] gives 2 output blocks, 1 input block and 9 taps.
  return {blocks8(k[0]), blocks8(k[1]), static_cast<int64_t>(k[2]) * k[3]};
}

template <typename T>
const T* Conv2dCPU8Bit<T>::blockedWeights(const Int8ConvShape& s) {
  const auto* weights =
      static_cast<const T*>(convTensorBytes(kernel_, s.out_blocks * s.in_blocks * s.taps * 64, 1, leaf_, "kernel"));
  if (weights == nullptr) return nullptr;
  // The bias is zeroed to whole blocks, so padding channels and layers without a bias add 0.
  bias_int32_.assign(static_cast<size_t>(8 * s.out_blocks), 0);
  if (bias_ != nullptr) {
    const void* bias = convTensorBytes(bias_, 8 * s.out_blocks, 4, leaf_, "bias");
    if (bias == nullptr) return nullptr;
    std::memcpy(bias_int32_.data(), bias, bias_int32_.size() * sizeof(int32_t));
  }
  return weights;
}

template <typename T>
int Conv2dCPU8Bit<T>::resizeRoad(int threads) {
  const int result = Conv2dCPU::resize();
  if (result != 0) return result;
  // NCHW takes the scalar loop; formats other than NC8HW8 and NCHW keep kNone, which forwardImages
  // refuses.
  road_ = data_format_ == 0 ? Road::kReference : Road::kNone;
  if (data_format_ != 3) return 0;
  const std::vector<int> out = nchw(top_);
  is_fully_connected_ = flattensInput() && out[2] == 1;
  conv1x1_ = !is_fully_connected_ && pointwise();
  if (is_fully_connected_) {
    NOLK_LOGD("is fully_connected!");
    road_ = Road::kFullyConnected;
  } else if (conv1x1_ && static_cast<int64_t>(out[2]) * out[3] > 64 * threads && tilesPay(out[1], out[2])) {
    road_ = Road::kTiles;
  } else {
    road_ = conv1x1_ ? Road::kRows : Road::kGeneral;
  }
  return 0;
}

template <typename T>
bool Conv2dCPU8Bit<T>::forwardImages(Images& im) const {
  if (road_ == Road::kNone) {
    NOLK_LOGE_F("forward", "%s: data format %d is not computed; only NC8HW8 and NCHW are.", leaf_, data_format_);
    return false;
  }
  // Read through dim, as nchw does, without building the vectors on every forward.
  im.count = std::abs(bottom_->dim(0));
  im.in_channels = bottom_->dim(1);
  im.in_blocks = blocks8(im.in_channels);
  im.in_plane = static_cast<int64_t>(bottom_->dim(2)) * bottom_->dim(3);
  // Image bytes are blocks * pixels * 8, padding lanes included.
  im.in_image = im.in_blocks * im.in_plane * 8;
  im.out_channels = top_->dim(1);
  im.out_blocks = blocks8(im.out_channels);
  im.out_plane = static_cast<int64_t>(top_->dim(2)) * top_->dim(3);
  im.out_image = im.out_blocks * im.out_plane * 8;
  im.src = static_cast<const T*>(blockData(bottom_, im.count * im.in_image, 1, "forward"));
  im.dst = static_cast<T*>(blockData(top_, im.count * im.out_image, 1, "forward"));
  return im.src != nullptr && im.dst != nullptr;
}

template class Conv2dCPU8Bit<int8_t>;
template class Conv2dCPU8Bit<uint8_t>;

}  // namespace nolkllm
