// One line per operator family: classic creators in op-type order, then the LLM creators in
// alphabetical order of their family, ignoring case.
#include "inference/runtime/cpu/cpu_operators.h"

#include "inference/runtime/cpu/cpu_runtime.h"
#include "inference/runtime/cpu/llm_op/add_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/alibi_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/arithmetic_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/batchmatmul_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/cache_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/conv2d_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/embedding_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/layernorm_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/reshape_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/rmsnorm_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/rope_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/softmax_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/split_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/stridedslice_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/swiglu_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/transpose_llm_cpu.h"
#include "inference/runtime/cpu/op/activation_cpu.h"
#include "inference/runtime/cpu/op/bilstm_cpu.h"

namespace nolkllm {

void registerCPUOperators() {
  insertCPUOperatorCreator(72, new BiLstmCPUCreator());
  insertCPUOperatorCreator(100, new ActivationCPUCreator());

  insertCPULLMOperatorCreator(13, new AddLLMCPUCreator());
  insertCPULLMOperatorCreator(118, new ALiBiLLMCPUCreator());
  insertCPULLMOperatorCreator(14, new ArithmeticLLMCPUCreator());
  insertCPULLMOperatorCreator(96, new BatchMatMulLLMCPUCreator());
  insertCPULLMOperatorCreator(119, new CacheLLMCPUCreator());
  insertCPULLMOperatorCreator(1, new Conv2dLLMCPUCreator());
  insertCPULLMOperatorCreator(26, new EmbeddingLLMCPUCreator());
  insertCPULLMOperatorCreator(95, new LayerNormLLMCPUCreator());
  insertCPULLMOperatorCreator(20, new ReshapeLLMCPUCreator());
  insertCPULLMOperatorCreator(120, new RmsNormLLMCPUCreator());
  insertCPULLMOperatorCreator(121, new RopeLLMCPUCreator());
  insertCPULLMOperatorCreator(11, new SoftmaxLLMCPUCreator());
  insertCPULLMOperatorCreator(82, new SplitLLMCPUCreator());
  insertCPULLMOperatorCreator(35, new StridedSliceLLMCPUCreator());
  insertCPULLMOperatorCreator(122, new SwiGluLLMCPUCreator());
  insertCPULLMOperatorCreator(29, new TransposeLLMCPUCreator());
}

}  // namespace nolkllm
