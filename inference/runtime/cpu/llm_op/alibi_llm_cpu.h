// ALiBi (LLM op 118): adds each head's linear position bias slope * key column to attention scores laid
// out [heads, query rows, key columns], between the query-key product and the softmax.
#pragma once

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class ALiBiLLMCPU : public Operator {
 public:
  // Valid when the first bottom and the first top both have three dimensions.
  ALiBiLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
              AttrMap& attrs, Runtime* runtime, int op_index);

  // Output = input shape; -2 (logged) when the input no longer has three dimensions.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // The slope bases of a forward over `heads` heads: n is the largest power of two not above the head
  // count, m0 = 2^(-8/n) and m1 = 2^(-4/n).
  struct SlopeBase {
    int n;
    float m0, m1;
  };
  static SlopeBase slopeBase(int heads);
  // Slope of head h: m0^(h+1) for the first n heads, m1^(2(h-n)+1) after them.
  static float headSlope(const SlopeBase& base, int h);
  // Reads [heads, rows, columns] from the input: -2 (logged) unless input and output have three
  // dimensions and there is at least one head.
  int readShape(int* heads, int* rows, int* columns) const;
  // A leaf's forward over elements of type T (alibi_llm_cpu_frame.h): the shape, the slope bases with
  // m0 and m1 through roundSlope, then per head the slope roundSlope(headSlope) and
  // biasRow(in, out, slope, columns) on each of its rows, parallel over heads. The shape's code (0 or -2);
  // *us: the microseconds it took.
  template <class T, float (*roundSlope)(float), void (*biasRow)(const T*, T*, float, int)>
  int biasHeads(int* us);

  FeatureMap* input_ = nullptr;
  FeatureMap* output_ = nullptr;
  int num_of_threads_ = 4;
};

class ALiBiLLMCPUFP32 : public ALiBiLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using ALiBiLLMCPU::ALiBiLLMCPU;
  int forward() override;
};

// Half-precision storage, single-precision arithmetic: runs on every core.
class ALiBiLLMCPUFP16 : public ALiBiLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using ALiBiLLMCPU::ALiBiLLMCPU;
  int forward() override;
};

class ALiBiLLMCPUCreator : public LLMCPUCreator<ALiBiLLMCPUFP32, ALiBiLLMCPUFP16> {
 public:
  ALiBiLLMCPUCreator();
};

}  // namespace nolkllm
