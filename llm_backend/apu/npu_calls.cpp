/*
 * Thin wrappers over the NPU wrapper library: nolk_env_init selects the library and starts the
 * environment, load_graph loads one graph from a path or an in-memory buffer, and the eval
 * wrappers run one synchronous execution each. Every result collapses to a bool, and the wrapper's
 * nonzero status is logged and dropped. Environment start-up has to come first, since it names the
 * library that every later call goes through.
 */
#include "llm_backend/apu/npu_calls.h"

#include <time.h>

#include <cstring>

#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

const char kNeuronRuntimeLibrary[] = "/vendor/lib64/libneuron_runtime.7.so";

namespace {

// Wall-clock microseconds, used only to time a load; for example 2 s and 500000 ns give 2000500.
int64_t realtime_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// `size` is 0 when `path_or_buffer` is a path.
bool load_graph(void** handle_slot, const char* path_or_buffer, uint32_t size, int apu_power) {
  NpuLoadOptions options;
  // Zeroing first leaves every option this code does not set at 0.
  std::memset(&options, 0, sizeof(options));
  options.power = apu_power;
  options.mode = 5;
  options.flag = 1;
  QEL_LOGD("apu power = %d", apu_power);
  int64_t start = realtime_us();
  if (nolk_npu_init_mtk_large_common(handle_slot, path_or_buffer, size, "", 0, &options) != 0) {
    QEL_LOGE("nolk_npu_init fail!");
    return false;
  }
  auto elapsed_us = static_cast<int32_t>(realtime_us() - start);
  // Microseconds over 1000 give milliseconds: 12345 us logs as 12.345 ms.
  QEL_LOGD("dla load time = %0.3f ms", static_cast<double>(static_cast<float>(elapsed_us) / 1000.0f));
  return true;
}

bool executed(int result) {
  // Any nonzero status, positive or negative, counts as failure.
  if (result == 0) return true;
  QEL_LOGE("nolk_npu_excute fail!");
  return false;
}

}  // namespace

bool nolk_env_init(const std::string& npu_library_path) {
  // The library name is set before the first NPU call, so that call already goes through the
  // chosen library.
  npu_set_library_name(npu_library_path);
  nolk_npu_debug_level(1);
  return nolk_npu_env_init(1, kNeuronRuntimeLibrary, "") == 0;
}

bool nolk_load_model_internal(void** handle_slot, const char* path, int apu_power) {
  return load_graph(handle_slot, path, 0, apu_power);
}

bool nolk_load_model_buffer_internal(void** handle_slot, const char* buffer, uint32_t size, int apu_power) {
  return load_graph(handle_slot, buffer, size, apu_power);
}

bool nolk_model_eval_usefd_internal(void* handle, void** in_addrs, int* in_fds, void** out_addrs, int* out_fds) {
  return executed(nolk_npu_excute_common_usefd(handle, in_addrs, in_fds, out_addrs, out_fds));
}

bool nolk_model_eval_usefd_v2_internal(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                       void** out_addrs, int* out_fds) {
  return executed(nolk_npu_excute_common_usefd_v2(handle, in_addrs, in_fds, in_offsets, out_addrs, out_fds));
}

bool nolk_model_eval_usefd_v3_internal(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                       int* in_sizes, void** out_addrs, int* out_fds) {
  return executed(
      nolk_npu_excute_common_usefd_v3(handle, in_addrs, in_fds, in_offsets, in_sizes, out_addrs, out_fds));
}

bool nolk_model_eval_common_internal(void* handle, void* inputs, void* outputs) {
  return executed(nolk_npu_excute_common(handle, inputs, outputs));
}

}  // namespace qel
