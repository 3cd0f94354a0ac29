// Embedding (op type 26) looks token ids (floats, truncated toward zero) up in a table (weights[0],
// V rows of E values); PosEncode (op type 106) writes sinusoidal position encodings from a table of
// frequencies (weights[0]). Neither reads a parameter table.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class EmbeddingCPU : public ClassicOperator {
 public:
  EmbeddingCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               Runtime* runtime);
  // Output [input dim 1, table dim 1, input dim 2, input dim 3].
  int resize() override;

 protected:
  const Tensor* table_ = nullptr;

 private:
  // Whether the table holds what the leaf reads of a 4-D table in NC4HW4 (logged when not).
  bool blockedTableFits() const;
};

class PosEncodeCPU : public ClassicOperator {
 public:
  PosEncodeCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               Runtime* runtime);
  // Output [input dim 1, 2 x table dim 1, input dim 2, input dim 3].
  int resize() override;

 protected:
  const Tensor* table_ = nullptr;
};

class EmbeddingCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

class PosEncodeCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
