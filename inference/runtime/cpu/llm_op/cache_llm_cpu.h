// KV cache (LLM op 119): keeps the keys or the values of one attention layer across generation steps.
// Every forward appends the step's new positions at n_past_ and hands the whole buffer on by address,
// written into the first 8 bytes of the output's data; the consumer reads the cache in place.
#pragma once

#include <cstddef>

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class CacheLLMCPU : public Operator {
 public:
  // Allocates max_sqlen_ positions of `row` elements; invalid for an unsupported layout or a zero row.
  CacheLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
              AttrMap& attrs, Runtime* runtime, int op_index);
  ~CacheLLMCPU() override;

  // Output = the full cache view (n_past_ + S positions); -2 on overflow or a bottom of another layout.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

  // Elements per position for a bottom shape and cache_dim; 0 for an unsupported layout.
  static int rowOf(const std::vector<int>& dims, int cache_dim);

 protected:
  // The append shared by the leaves (0 or -2): `file` names the leaf in its messages.
  int append(const char* file);
  // Wall clock for the leaves' cost-time lines.
  static long long nowMicros();

  FeatureMap* bottom_ = nullptr;
  FeatureMap* top_ = nullptr;
  void* cache_ = nullptr;  // owned (malloc/free)
  int max_sqlen_ = 0;
  int row_ = 0;
  int num_of_threads_ = 4;
  int channel_block_ = 4;
  int cache_dim_ = 0;
  int n_past_ = 0;
  int rank_ = 0;          // the bottom's rank at construction; the layout is fixed by it
  size_t elem_size_ = 4;  // bytes per cached element
};

class CacheLLMCPUFP32 : public CacheLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using CacheLLMCPU::CacheLLMCPU;
  int forward() override;
};

class CacheLLMCPUFP16 : public CacheLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;  // plain copies
  using CacheLLMCPU::CacheLLMCPU;
  int forward() override;
};

class CacheLLMCPUCreator : public LLMCPUCreator<CacheLLMCPUFP32, CacheLLMCPUFP16> {
 public:
  CacheLLMCPUCreator();
};

}  // namespace nolkllm
