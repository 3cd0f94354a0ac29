/*
 * Builds and sizes the Reshape operator. The creator passes the fp32, uint8 and int8 leaves to
 * createClassicLeaf, and the constructor copies new_shape and the layout name out of the layer
 * parameters. resize derives the output dims from new_shape and data_format_, and refuses any
 * result whose element count differs from the input's.
 */
#include "inference/runtime/cpu/op/reshape_cpu.h"

#include <cstdlib>

#include "inference/runtime/cpu/arm/common/reshape_cpu_leaf.h"

namespace nolkllm {

namespace {
constexpr const char* kReshapeFile = "inference/runtime/cpu/op/reshape_cpu";
}  // namespace

// The resize messages name the family's source as models' logs have always shown it.
#define RESHAPE_RESIZE_ERROR(fmt, ...) \
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX fmt, kReshapeFile, "resize", ##__VA_ARGS__)

Operator* ReshapeCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                    std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::ReshapeParam, ReshapeCPUFP32, ReshapeCPUUINT8, ReshapeCPUINT8>(
      kReshapeFile, "ReshapeCPUCreator", inputs, outputs, weights, layer, runtime);
}

ReshapeCPU::ReshapeCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                       std::vector<Tensor*>& weights, const lite::ReshapeParam& param, Runtime* runtime)
    : ClassicOperator("ReshapeCPU", inputs, outputs, weights, runtime) {
  // Without this parameter new_shape stays empty and resize refuses it; an absent layout name
  // leaves format_ empty.
  if (param.new_shape() != nullptr) new_shape.assign(param.new_shape()->begin(), param.new_shape()->end());
  if (param.param_1() != nullptr) format_ = param.param_1()->str();
}

int ReshapeCPU::resize() {
  const std::vector<int>& s = new_shape;
  if (s.size() != 4) {
    RESHAPE_RESIZE_ERROR("ReshapeCPU new_shape size is error.");
    return -1;
  }
  const std::vector<int> in = nchw(bottom_);
  // The input's element count, with the batch taken by absolute value and computed in 64 bits.
  const int64_t total = std::llabs(static_cast<int64_t>(in[0])) * in[1] * in[2] * in[3];
  std::vector<int> out;
  if (data_format_ == 0) {
    if (s[1] <= 0 || s[2] <= 0 || s[3] <= 0) {
      RESHAPE_RESIZE_ERROR("ReshapeCPU new_shape %d %d %d %d has a size below 1.", s[0], s[1], s[2], s[3]);
      return -1;
    }
    // s[0] is ignored and the batch is the quotient. Input [1, 3, 4, 4] is 48 elements: new_shape
    // [x, 3, 2, 8] gives N' = 1, while [x, 5, 1, 1] gives 48 / 5 = 9, whose 45 elements fail the
    // count check below.
    const int64_t m = static_cast<int64_t>(s[1]) * s[2] * s[3];
    out = {static_cast<int>(total / m), s[1], s[2], s[3]};
  } else if (data_format_ == 1 || data_format_ == 3) {
    if (in[2] == 1 && in[3] == 1) {
      if (s[2] <= 0 || s[3] <= 0) {
        RESHAPE_RESIZE_ERROR("ReshapeCPU new_shape %d %d %d %d has a size below 1.", s[0], s[1], s[2], s[3]);
        return -1;
      }
      // Input [2, 8, 1, 1] with s2 = 4 and s3 = 2 gives [1, 2, 4, 2], 16 elements as before; s2 =
      // s3 = 2 would give 8 and be refused.
      out = {1, in[0], s[2], s[3]};
    } else if (in[2] != 1 && in[3] != 1) {
      // The count matches only when |N| is 1, since the batch is dropped.
      out = {in[1], in[2] * in[3], 1, 1};
    } else {
      // Exactly one of H and W is 1, so the dims pass through unchanged.
      out = in;
    }
  } else {
    RESHAPE_RESIZE_ERROR("ReshapeCPU resize do not support %d data_format yet.", data_format_);
    return -1;
  }
  // The blocked rules can change the element count (a batch above 1, or s2 * s3 differing from N):
  // the data would not fit, so such shapes are refused like an NCHW shape that does not divide.
  const int64_t got = std::llabs(static_cast<int64_t>(out[0])) * out[1] * out[2] * out[3];
  if (got != total) {
    RESHAPE_RESIZE_ERROR("ReshapeCPU resize shape do not match.");
    return -1;
  }
  return setOutputShape(top_, out);
}

}  // namespace nolkllm
