/*
 * Runs one of three float element-wise operations, chosen by the type_ string: the product of two
 * same-shaped inputs, masking of future positions, or scaling by scale_. Any other type returns
 * -3.
 */
#include <cstring>

#include "inference/runtime/cpu/arm/llm_fp32/eltwise_fp32.h"
#include "inference/runtime/cpu/llm_op/add_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/arithmetic_llm_cpu.h"

namespace nolkllm {

int ArithmeticLLMCPUFP32::forward() {
  const float* x = static_cast<const float*>(input0_->memBlock()->data_);
  float* y = static_cast<float*>(output_->memBlock()->data_);
  if (type_ == "ELTWISE_MUL") {
    // The product needs a second input; without one the call fails with -2 before the output is
    // touched.
    if (input1_ == nullptr) {
      NOLK_LOGE("ArithmeticLLMCPUFP32 bottom1_ is null");
      return -2;
    }
    const int same = checkSameShapes(__FILE__, "AddCPUFP32", input0_, input1_);
    if (same != 0) return same;
    mulFp32(x, static_cast<const float*>(input1_->memBlock()->data_), y, everyElementCount(output_));
    return 0;
  }
  if (type_ == "MaskInf") {
    profileStart(runtime_, "MaskInf");
    // When the output is a separate buffer it starts as a copy of the input, so maskFutureFp32
    // only overwrites the masked columns and the rest keep their scores.
    if (y != x) std::memcpy(y, x, static_cast<size_t>(output_->count_) * sizeof(float));
    int64_t blocks = 0;
    int rows = 0, columns = 0;
    maskGeometry(&blocks, &rows, &columns);
    maskFutureFp32(y, blocks, rows, columns, n_past_, value_, num_of_threads_);
    profileStop(runtime_, "MaskInf");
    return 0;
  }
  if (type_ == "MUL") {
    profileStart(runtime_, "MUL");
    scaleFp32(x, y, everyElementCount(input0_), scale_, num_of_threads_);
    profileStop(runtime_, "MUL");
    return 0;
  }
  NOLK_LOGE("ArithmeticLLMCPUFP32 unsupported arithmetic type: %s!", type_.c_str());
  return -3;
}

}  // namespace nolkllm
