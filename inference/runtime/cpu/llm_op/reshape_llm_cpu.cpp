/*
 * Resolves the reshape's output shape at resize and copies the bytes at forward. resize starts
 * from the output's declared dims and overwrites each listed output axis with the input's
 * dimension at the paired input axis. It refuses a shape whose element count differs from the
 * input's. copyData copies count × element size bytes unless input and output share their data.
 */
#include "inference/runtime/cpu/llm_op/reshape_llm_cpu.h"

#include <cstring>

namespace nolkllm {

ReshapeLLMCPUCreator::ReshapeLLMCPUCreator() : LLMCPUCreator(__FILE__, "ReshapeLLMCPUCreator") {}

ReshapeLLMCPU::ReshapeLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>&, AttrMap& attrs, Runtime* runtime, int op_index)
    : LLMUnaryOperator(inputs, outputs, runtime, op_index) {
  // Absent lists read as empty, which leaves the declared shape unchanged.
  input_dynamic_axis_ = readIntListAttr(attrs, "input_dynamic_axis");
  output_dynamic_axis_ = readIntListAttr(attrs, "output_dynamic_axis");
  valid_ = input_ != nullptr && output_ != nullptr;
}

int ReshapeLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  if (input_dynamic_axis_.size() != output_dynamic_axis_.size()) {
    NOLK_LOGE("input axis size != output axis size.");
    return -1;
  }
  std::vector<int> shape = output_->dims_;
  for (size_t i = 0; i < output_dynamic_axis_.size(); ++i) {
    const int axis = output_dynamic_axis_[i];
    if (axis < 0 || axis >= static_cast<int>(shape.size())) {
      NOLK_LOGE("output axis %d is outside an output of %d dimensions.", axis, static_cast<int>(shape.size()));
      return -2;
    }
    // Output [1, 0, 4096] with output axis 1 paired to input axis 1 of an input [1, 7, 4096] gives
    // [1, 7, 4096].
    shape[axis] = input_->dim(input_dynamic_axis_[i]);
  }
  // The data are copied unchanged, so the new shape must hold exactly the input's elements.
  const int64_t count = elementCount(shape);
  if (count != input_->count_) {
    NOLK_LOGE("output of %lld elements cannot take an input of %d.", static_cast<long long>(count), input_->count_);
    return -2;
  }
  return writeOutputShape(output_, shape, data_format_);
}

int ReshapeLLMCPU::copyData(size_t elem_size) {
  profileStart(runtime_, "Reshape");
  const void* src = input_->memBlock()->data_;
  void* dst = output_->memBlock()->data_;
  // When both maps point at the same data the bytes are already in place, so the copy and its
  // count check are skipped.
  if (src != dst) {
    if (output_->count_ != input_->count_) {
      NOLK_LOGE_F("forward", "output of %d elements cannot take an input of %d.", output_->count_, input_->count_);
      return -2;
    }
    std::memcpy(dst, src, static_cast<size_t>(output_->count_) * elem_size);
  }
  profileStop(runtime_, "Reshape");
  return 0;
}

}  // namespace nolkllm
