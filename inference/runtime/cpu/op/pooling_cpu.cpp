/*
 * Builds and sizes the Pooling operator. The creator can build fp32, uint8 or int8 leaves. The
 * constructor reads the activation, padding method, pooling type, pads, strides and kernel. resize
 * derives each output axis through pooledSize, which also rewrites the stored pads for framework
 * ids 1 to 3. windowGeometry packs the current input and output sizes with the kernel, strides and
 * pads, so it reflects the last resize.
 */
#include "inference/runtime/cpu/op/pooling_cpu.h"

#include <cstdint>

#include "inference/runtime/cpu/arm/fp32/pooling_cpu_fp32.h"
#include "inference/runtime/cpu/arm/int8/pooling_cpu_int8.h"
#include "inference/runtime/cpu/arm/uint8/pooling_cpu_uint8.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

namespace {

// Output size of one axis; `before` and `after` are the pads, re-split for pytorch, onnx and caffe.
int64_t pooledSize(int framework_id, bool same, int64_t in, int64_t kernel, int64_t stride, int& before, int& after) {
  // Ids 2 and 3 put the odd pad first and id 1 puts it last. With a total of 3, ids 2 and 3 give 2
  // before and 1 after, while id 1 gives 1 before and 2 after. Other ids leave both pads as given.
  const int total = before + after;
  if (framework_id == 2 || framework_id == 3) {
    before = total - total / 2;
    after = total / 2;
  } else if (framework_id == 1) {
    before = total / 2;
    after = total - total / 2;
  }
  if (framework_id >= 1 && framework_id <= 3) {
    // With in 7, a pad total of 1, kernel 3 and stride 2, the span is 5 and the output is 5 / 2 +
    // 1 = 3. A negative span gives 0, which resize rejects.
    const int64_t span = in + total - kernel;
    return span < 0 ? 0 : span / stride + 1;
  }
  // Pads do not enter this branch. SAME with in 7 and stride 2 gives ceil(7 / 2) = 4. Otherwise,
  // kernel 3 gives a span of 5 and ceil(5 / 2) = 3. A span of 0 or less gives 0.
  const int64_t span = same ? in : in + 1 - kernel;
  return span <= 0 ? 0 : (span + stride - 1) / stride;
}

}  // namespace

Operator* PoolingCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                    std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::PoolingParam, PoolingCPUFP32, PoolingCPUUINT8, PoolingCPUINT8>(
      "inference/runtime/cpu/op/pooling_cpu", "PoolingCPUCreator", inputs, outputs, weights, layer, runtime);
}

PoolingCPU::PoolingCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                       std::vector<Tensor*>& weights, const lite::PoolingParam& param, Runtime* runtime)
    : ClassicOperator("PoolingCPU", inputs, outputs, weights, runtime) {
  activation_ = activationCode(param.activation());
  same_ = param.padding_method() == 0;
  pooling_type_ = param.pooling_type();
  NOLK_LOGD("PoolingCPU: pooling_type: %d, padding_method: %d.", pooling_type_, param.padding_method());
  if (!valid_) return;
  // A failed vector read, or a stride or kernel below 1, invalidates the operator. The stride
  // check also keeps pooledSize from dividing by zero.
  if (!readParamVector(param.pads(), pads_) || !readParamVector(param.strides(), strides_) ||
      !readParamVector(param.kernel_size(), kernel_) || strides_[2] < 1 || strides_[3] < 1 || kernel_[2] < 1 ||
      kernel_[3] < 1) {
    NOLK_LOGE_F("create", "PoolingCPU: invalid parameters.");
    valid_ = false;
  }
}

int PoolingCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  // The re-split keeps each total, so a later resize splits the same way.
  const int64_t oh = pooledSize(framework_id_, same_, in[2], kernel_[2], strides_[2], pads_[0], pads_[2]);
  // The width axis passes pads_[3], the left pad, as before and pads_[1], the right pad, as after,
  // following the top, right, bottom, left order of the pads.
  const int64_t ow = pooledSize(framework_id_, same_, in[3], kernel_[3], strides_[3], pads_[3], pads_[1]);
  if (oh <= 0 || ow <= 0 || oh > INT32_MAX || ow > INT32_MAX) {
    NOLK_LOGE_F("resize", "PoolingCPU: a %d x %d window does not fit a %d x %d input.", kernel_[2], kernel_[3], in[2],
                in[3]);
    return -1;
  }
  return setOutputShape(top_, {in[0], in[1], static_cast<int>(oh), static_cast<int>(ow)});
}

ConvGeometryFp32 PoolingCPU::windowGeometry() const {
  return {bottom_->dim(2), bottom_->dim(3), top_->dim(2), top_->dim(3), kernel_[2], kernel_[3], strides_[2],
          strides_[3],     1,               1,            pads_[0],     pads_[1],   pads_[2],   pads_[3], 1};
}

}  // namespace nolkllm
