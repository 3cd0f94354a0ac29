#include "inference/runtime/cpu/arm/llm_fp32/softmax_fp32.h"
#include "inference/runtime/cpu/llm_op/softmax_llm_cpu.h"

namespace nolkllm {

int SoftmaxLLMCPUFP32::forward() {
  profileStart(runtime_, "Softmax");
  int64_t rows = 0;
  int length = 0;
  rowGeometry(&rows, &length);
  const void* table = runtime_ != nullptr ? runtime_->table_exp_f16_ : nullptr;
  if (table == nullptr) {
    NOLK_LOGE("SoftmaxLLMCPUFP32 table_exp_f16_ is null");
    return -2;
  }
  softmaxRowsFp32(static_cast<const float*>(input_->memBlock()->data_), static_cast<float*>(output_->memBlock()->data_),
                  rows, length, table, num_of_threads_);
  profileStop(runtime_, "Softmax");
  return 0;
}

}  // namespace nolkllm
