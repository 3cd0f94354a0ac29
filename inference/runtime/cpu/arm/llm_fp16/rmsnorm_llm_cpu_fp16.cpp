/*
 * Forward of the fp16 RMS norm op: after the rank check it normalises the 3-D input, scaled by
 * gamma, into the output, timed as the RmsNorm profile section.
 */
#include "inference/runtime/cpu/arm/llm_fp16/rms_norm_fp16.h"
#include "inference/runtime/cpu/llm_op/rmsnorm_llm_cpu.h"

namespace nolkllm {

int RmsNormLLMCPUFP16::forward() {
  NOLK_LOGD("RmsNormLLMCPUFP16::forward\n");
  profileStart(runtime_, "RmsNorm");
  const int rank = checkRank();
  // A nonzero rank-check result is returned unchanged and the kernel does not run.
  if (rank != 0) return rank;
  const int result = rms_norm_fp16(static_cast<const __fp16*>(input_->memBlock()->data_),
                                   static_cast<__fp16*>(output_->memBlock()->data_),
                                   static_cast<const __fp16*>(gamma_->memory_), input_->dim(0), input_->dim(1),
                                   input_->dim(2), num_of_threads_);
  // The kernel's nonzero code (-2 when its per-row temporary cannot be allocated) is passed on as
  // is.
  if (result != 0) return result;
  NOLK_LOGD("rms_norm_fp16 finished");
  profileStop(runtime_, "RmsNorm");
  return 0;
}

}  // namespace nolkllm
