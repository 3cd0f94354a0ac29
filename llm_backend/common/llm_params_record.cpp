/*
 * Builds a backend's parameter record from the host's: the common fields always, the optional
 * groups by bit, and for APU backends the NPU library path.
 */
#include "llm_backend/common/llm_params_record.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "llm_backend/common/qel_log.h"

namespace qel {

const char kApuNpuLibraryPath[] = "/vendor/lib64/libnolk_npu_network_v1.so";

int32_t default_thread_count() {
  // An unknown hardware thread count (0) still gives one thread.
  return static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

std::unique_ptr<llm_params_record> new_params_record(const llm_params& params, unsigned fields) {
  auto record = std::make_unique<llm_params_record>();
  // A seed of 0 or below becomes the current Unix time in seconds, so unseeded runs differ.
  record->seed = params.seed < 1 ? static_cast<int32_t>(time(nullptr)) : params.seed;
  QEL_LOGD("%s: seed = %d\n", "config", record->seed);
  record->thread_count = params.thread_count;
  record->max_output_tokens = params.max_output_tokens;
  record->int_56 = params.int_56;
  record->n_ctx = params.n_ctx;
  record->power_level = params.power_level;
  record->flag_68 = params.flag_68;
  record->flag_69 = params.flag_69;
  record->top_k = params.top_k;
  record->top_p = params.top_p;
  record->temperature = params.temperature;
  record->repeat_penalty = params.repeat_penalty;
  if (params.model_dir != nullptr) record->model_dir = params.model_dir;
  if ((fields & LLM_RECORD_MODEL_VARIANT) && params.model_variant != nullptr) {
    record->model_variant = params.model_variant;
  }
  // Without this group both fields stay at their default of 0.
  if (fields & LLM_RECORD_EVAL_OPTIONS) {
    record->config_option = params.config_option;
    record->eval_variant = params.eval_variant;
  }
  // The platform string is copied, so the record does not depend on the host's record afterwards.
  if (fields & LLM_RECORD_PLATFORM) record->platform = params.platform;
  return record;
}

std::unique_ptr<llm_params_record> apu_config_record(const llm_params& params, unsigned fields) {
  log_level_set(1);
  auto record = new_params_record(params, fields);
  // Every APU record points at the same wrapper library, whatever the host passed.
  record->npu_library_path = kApuNpuLibraryPath;
  return record;
}

}  // namespace qel
