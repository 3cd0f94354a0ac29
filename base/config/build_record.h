// The build's working copy of the host configuration, and the part of it a runtime creator receives.
#pragma once

#include <cstdint>

#include "nolk_build_config.h"

namespace nolkllm {

struct RuntimeConfig {
  int power_mode = 0;
  int reserved0 = 0;
  int framework_id = -1;
  int data_format = 0;
  int output_format = 0;
  // True: model data stays alive after initialisation and the runtime uses the weights in place.
  bool keep_model = true;
  bool neon_dotprod = false;
  int quant_type = 0;
  int opencl_priority = 0;
  char reserved1 = 0;
  char reserved2[8] = {};
  int num_threads = 0;
  char reserved3[16] = {};
  const char* dsp_lib_path = nullptr;
  char reserved4[8] = {};
  int max_seq_len = 0;
  int llm_compute_type = 0;
  int data_type = 0;
  uint8_t netspace_type = 0;
  const char* llm_model_file = nullptr;
  const char** llm_weights_files = nullptr;
  int llm_weights_num = 0;
  uint64_t model_length = 0;    // length of the last file read; on the LLM road the model description's
  uint64_t weights_length = 0;  // LLM weights-file length
  int reserved5 = 512;
  int reserved6 = 0;
  int reserved7 = 0;
};

struct BuildRecord {
  uint32_t device_type = NOLK_ARM_CPU;
  const void* model = nullptr;
  const char* output_format = nullptr;
  int log_level = 3;
  int model_size = 0;
  bool security_container = false;
  RuntimeConfig runtime_config;
};

// Step 1 of a build: the record starts as a copy of the host's configuration.
BuildRecord makeBuildRecord(const NolkBuildConfig& config);

}  // namespace nolkllm
