// A backend's own copy of the host's parameters, made by its config and owned until release. Fields
// that config does not copy keep the defaults below; the backends that read them say so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "llm_backend/common/llm_backend.h"

namespace qel {

// min(hardware threads, 4), at least 1: the default when a record is not filled from the host's.
int32_t default_thread_count();

struct llm_params_record {
  int32_t seed = -1;
  int32_t thread_count = default_thread_count();
  int32_t max_output_tokens = 128;
  int32_t count = 64;  // not copied, not read
  int32_t power_level = 100;
  int32_t top_k = 40;
  float top_p = 0.95f;
  float temperature = 0.8f;
  float repeat_penalty = 1.1f;
  int32_t int_56 = 8;  // the int at offset 56 of the host's record
  int32_t n_ctx = 512;
  // Lowered by every first eval to its prompt's token count, and to 0 by later calls.
  int32_t keep_tokens = 64;
  uint8_t flag_68 = 0;
  uint8_t flag_69 = 0;
  std::string device = "cpu";
  std::string string_1;
  std::string model_dir = "/data/local/tmp";
  std::string model_variant;
  std::string string_2;
  std::string npu_library_path;
  uint8_t flag = 0;
  std::string input_name = "input.1";
  std::string output_name = "MatMul_12";
  int32_t ints[3] = {6, 1, 0};
  std::string platform = "SM8650";
  int32_t config_option = 0;
  int32_t eval_variant = 0;
  std::string strings[2];
  std::string cache_variant = "512c";
  int32_t int_512 = 512;
};

// Groups of host fields a backend's config copies besides the common ones (seed, thread count, output
// limit, the int at 56, n_ctx, power level, the two flags, the four sampling values, model directory).
enum llm_record_fields : unsigned {
  LLM_RECORD_MODEL_VARIANT = 1u << 0,
  LLM_RECORD_EVAL_OPTIONS = 1u << 1,  // config_option and eval_variant
  LLM_RECORD_PLATFORM = 1u << 2,
};
// The APU 3B and 7B backends copy the variant and the evaluation options; the 13B and 1B backends only
// the common fields; the HTP backends the variant (their context-length suffix) and the platform.
constexpr unsigned kApuRecordFields = LLM_RECORD_MODEL_VARIANT | LLM_RECORD_EVAL_OPTIONS;
constexpr unsigned kHtpRecordFields = LLM_RECORD_MODEL_VARIANT | LLM_RECORD_PLATFORM;

// A new record with the defaults, overwritten by the common host fields and the groups in `fields`.
// A seed below 1 becomes the current time, logged as "config: seed = %d". A null directory or variant
// keeps its default.
std::unique_ptr<llm_params_record> new_params_record(const llm_params& params, unsigned fields);

// Where every APU backend's config points the NPU wrapper library.
extern const char kApuNpuLibraryPath[];

// The config shared by the APU backends: threshold 1, a new record, the NPU library path.
std::unique_ptr<llm_params_record> apu_config_record(const llm_params& params,
                                                     unsigned fields = kApuRecordFields);

}  // namespace qel
