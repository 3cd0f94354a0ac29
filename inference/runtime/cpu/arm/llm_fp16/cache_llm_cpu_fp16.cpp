/*
 * Forward of the fp16 cache: append does the work; a nonzero result is returned unchanged, and
 * success logs the elapsed microseconds.
 */
#include "inference/runtime/cpu/llm_op/cache_llm_cpu.h"

namespace nolkllm {

int CacheLLMCPUFP16::forward() {
  NOLK_LOGD("CacheLLMCPUFP16::forward\n");
  profileStart(runtime_, "caches");
  const long long start = nowMicros();
  const int result = append(__FILE__);
  if (result != 0) return result;
  profileStop(runtime_, "caches");
  NOLK_LOGD("CacheLLMCPUFP16 cost time : %d us\n", static_cast<int>(nowMicros() - start));
  return 0;
}

}  // namespace nolkllm
