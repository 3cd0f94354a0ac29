// Softmax (LLM op 11) over the last dimension, the exponential looked up in the runtime's fp16 exp table.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class SoftmaxLLMCPU : public Operator {
 public:
  SoftmaxLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                AttrMap& attrs, Runtime* runtime, int op_index);

  // Output = the input's shape and count.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // Rows and row length: rank 4 |d0|*d1*d2 rows of d3, rank 3 d0*d1 rows of d2, else one row of one value.
  void rowGeometry(int64_t* rows, int* length) const;
  // A leaf's forward over elements of type T: every row through `rows` (its kernel) with the runtime's exp
  // table; -2 without a table, logged as "<leaf> table_exp_f16_ is null" from the leaf's `file`.
  template <class T>
  int forwardRows(const char* file, const char* leaf, void (*rows)(const T*, T*, int64_t, int, const void*, int)) {
    profileStart(runtime_, "Softmax");
    int64_t count = 0;
    int length = 0;
    rowGeometry(&count, &length);
    const void* table = runtime_ != nullptr ? runtime_->table_exp_f16_ : nullptr;
    if (table == nullptr) {
      logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s table_exp_f16_ is null", file, "forward", leaf);
      return -2;
    }
    rows(static_cast<const T*>(input_->memBlock()->data_), static_cast<T*>(output_->memBlock()->data_), count, length,
         table, num_of_threads_);
    profileStop(runtime_, "Softmax");
    return 0;
  }

  FeatureMap* input_ = nullptr;
  FeatureMap* output_ = nullptr;
  int num_of_threads_ = 4;
  int axis_ = 0;  // stored only: the last dimension is always normalised
};

class SoftmaxLLMCPUFP32 : public SoftmaxLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using SoftmaxLLMCPU::SoftmaxLLMCPU;
  int forward() override;
};

class SoftmaxLLMCPUFP16 : public SoftmaxLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = true;
  using SoftmaxLLMCPU::SoftmaxLLMCPU;
  int forward() override;
};

class SoftmaxLLMCPUCreator : public LLMCPUCreator<SoftmaxLLMCPUFP32, SoftmaxLLMCPUFP16> {
 public:
  SoftmaxLLMCPUCreator();
};

}  // namespace nolkllm
