// Batched matmul (LLM op 96), by its "type": "QK" attention scores of the step's queries against the key
// cache, "QKV" attention outputs from the probabilities and the value cache, "NotTranspose" A.B and
// "Transpose" A.B^T of 3-D inputs. The second input's data hold, in their first 8 bytes, the address of
// the matrix to read (the cache operator's buffer); its own elements are never read, and only an address
// that a cache of the same net registered is taken.
#pragma once

#include <cstdint>
#include <string>

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

class BatchMatMulLLMCPU : public Operator {
 public:
  // Invalid (logged) without two inputs and an output.
  BatchMatMulLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                    std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);
  ~BatchMatMulLLMCPU() override;

  // Output shape of the mode and its scratch: "QK" A [1, S, H, D], B [1, L, H, D] -> [H, S, L];
  // "QKV" A [H, S, L], B [1, L, H, D] -> [S, H, D]; "NotTranspose" [N, M, K] x [N, K, P] and
  // "Transpose" [N, M, K] x [N, P, K] -> [N, M, P]. Shapes that do not fit give the empty shape: 0 for a
  // type naming no mode, -2 (logged) for a named mode. -2 (logged) when scratch cannot be allocated.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  enum class Mode { kNone, kQK, kQKV, kNotTranspose, kTranspose };

  // What a forward that computed a product took, for the leaves' cost lines.
  struct ForwardTimes {
    bool computed = false;
    int total_us = 0;
    int transpose_us = 0;
  };
  // A leaf's forward over elements of type T (batchmatmul_llm_cpu_frame.h): the mode's product through
  // the leaf's Kernels, logged from the leaf's `file` under its name. The times are set when it computed.
  template <class T, class Kernels>
  int forwardProduct(const char* file, const char* leaf, ForwardTimes* times);

  // -2 (logged) unless the first input holds what "QK" reads of it and the second input is the output of
  // a cache of this net (same repetition) whose buffer holds the product's second matrix.
  int checkExtents(Mode mode);
  // What forward may compute: kNone after a failed or missing resize (scratch is released by every
  // forward); -2 (logged) then for a named mode, 0 for a type naming none.
  int checkReady(const char* file, const char* leaf) const;
  // Whether there is a product to compute: a resized mode with rows. A step without rows (or a product
  // without batches) has an empty output, into which the one-row kernels would still write a row; it
  // only releases the scratch, as every forward does.
  bool hasWork();
  // The address stored in the second input's data; null (logged) unless it is the buffer the input's
  // cache registered, still holding what resize found the product reads.
  const void* secondMatrix(const char* file, const char* leaf) const;
  void releaseScratch();
  // Wall clock of the cost-time lines, in microseconds: a 32-bit counter that wraps, so spans between
  // two readings are taken modulo 2^32 (elapsedMicros), never as a signed difference that overflows.
  static uint32_t nowMicros();
  static int elapsedMicros(uint32_t since) { return static_cast<int>(nowMicros() - since); }

  FeatureMap* input0_ = nullptr;
  FeatureMap* input1_ = nullptr;
  FeatureMap* output_ = nullptr;
  void* src0_trans_ = nullptr;  // owned (malloc): queries as [H, S, D] ("QK")
  void* src1_trans_ = nullptr;  // owned (malloc): keys as [H, L, D] ("QK") or values as [H*D, L] ("QKV")
  void* dst_trans_ = nullptr;   // owned (malloc): the "QKV" product as [H, S, D]
  std::string type_ = "None";
  int num_of_threads_ = 4;
  float scale_ = 1.0f;
  Mode ready_ = Mode::kNone;  // the mode the last resize shaped, until the next forward
  // S, H, D, L of the attention modes; N, M, K, P of the generic ones.
  int s_ = 0, h_ = 0, d_ = 0, l_ = 0;
  uint64_t second_bytes_ = 0;  // bytes of the second matrix the resized product reads
};

class BatchMatMulLLMCPUFP32 : public BatchMatMulLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  using BatchMatMulLLMCPU::BatchMatMulLLMCPU;
  int forward() override;
};

class BatchMatMulLLMCPUFP16 : public BatchMatMulLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = true;
  using BatchMatMulLLMCPU::BatchMatMulLLMCPU;
  int forward() override;
};

class BatchMatMulLLMCPUCreator : public LLMCPUCreator<BatchMatMulLLMCPUFP32, BatchMatMulLLMCPUFP16> {
 public:
  BatchMatMulLLMCPUCreator();
};

}  // namespace nolkllm
