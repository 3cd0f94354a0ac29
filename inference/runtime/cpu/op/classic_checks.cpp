/*
 * Holds the checks the classic fp32 ops make on weights, input counts, per-channel arrays, layouts
 * and input shapes. Each check logs its reason and returns null, false or -2, so the caller can
 * stop before a kernel reads out of range.
 */
#include "inference/runtime/cpu/op/classic_checks.h"

#include "base/log/nolk_log.h"

namespace nolkllm {

const float* floatTensorData(const char* op_name, const Tensor* tensor, int64_t count, const char* func) {
  if (tensor == nullptr || tensor->memory_ == nullptr || tensor->count_ < count) {
    // The count printed is 0 when the tensor or its memory is missing, so the message does not
    // read count_ through a null tensor.
    NOLK_LOGE_F(func, "%s: weight tensor [%s] holds %d floats, %lld needed.", op_name,
                tensor != nullptr ? tensor->name_.c_str() : "", tensor != nullptr && tensor->memory_ ? tensor->count_ : 0,
                static_cast<long long>(count));
    return nullptr;
  }
  return static_cast<const float*>(tensor->memory_);
}

FeatureMap* secondInput(const char* op_name, const std::vector<FeatureMap*>& inputs) {
  if (inputs.size() >= 2 && inputs[1] != nullptr) return inputs[1];
  NOLK_LOGE_F("create", "%s needs two inputs, got %d.", op_name, static_cast<int>(inputs.size()));
  return nullptr;
}

bool hasWeights(const char* op_name, const std::vector<Tensor*>& weights, size_t count) {
  size_t have = 0;
  while (have < weights.size() && have < count && weights[have] != nullptr) ++have;
  if (have == count) return true;
  NOLK_LOGE_F("create", "%s needs %d weight tensors, got %d.", op_name, static_cast<int>(count),
              static_cast<int>(weights.size()));
  return false;
}

int checkPerChannel(const char* op_name, const Tensor* tensor, int channels, int data_format) {
  // Example: 6 channels need 8 stored floats in NC4HW4 and 6 in NCHW.
  if (floatTensorData(op_name, tensor, perChannelCount(channels, data_format), "resize") == nullptr) return -2;
  // A blocked weight's count rounds its length up to whole blocks; the padding lanes past the declared
  // length are no channel's values.
  const int64_t declared = elementCount(tensor->dims_);
  // Dims declaring 6 or more values pass for 6 channels; dims declaring 4 fail even when 8 floats
  // are stored.
  if (declared >= channels) return 0;
  NOLK_LOGE_F("resize", "%s: weight tensor [%s] declares %lld values for %d channels.", op_name,
              tensor->name_.c_str(), static_cast<long long>(declared), channels);
  return -2;
}

// Only data format 1 passes; NCHW and NC8HW8 are refused.
int checkNC4HW4(const char* op_name, int data_format) {
  if (data_format == 1) return 0;
  NOLK_LOGE_F("resize", "%s: data format %d is not supported.", op_name, data_format);
  return -2;
}

int checkSameInputShapes(const char* file, const char* leaf, const FeatureMap* a, const FeatureMap* b) {
  if (a->dims_ == b->dims_) return 0;
  // Missing dims print as 0, so inputs with fewer than four dims can still be reported.
  auto at = [](const FeatureMap* m, size_t i) { return i < m->dims_.size() ? m->dims_[i] : 0; };
  logWrite(kLogError, NOLK_TAG,
           NOLK_PREFIX "%s: the shapes of input feature maps are different! Received input shapes: (%d, %d, %d, %d) "
                       "and (%d, %d, %d, %d)",
           file, "forward", leaf, at(a, 0), at(a, 1), at(a, 2), at(a, 3), at(b, 0), at(b, 1), at(b, 2), at(b, 3));
  return -2;
}

int checkPlainOrNC4HW4(const char* op_name, int data_format) {
  if (data_format == 0 || data_format == 1) return 0;
  NOLK_LOGE_F("resize", "%s: data format %d is not supported.", op_name, data_format);
  return -2;
}

}  // namespace nolkllm
