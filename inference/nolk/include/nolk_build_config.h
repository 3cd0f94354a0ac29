// The host's build configuration of one model, filled by the host and passed to
// NolkLLMInstance::createNeuralNetwork. Fields the engine carries without reading keep their place so
// the record's layout stays stable for hosts.
#pragma once

#include <cstdint>

namespace nolkllm {

enum NOLKDeviceType : uint32_t {
  NOLK_ARM_CPU = 0,
  NOLK_GPU = 1,
  NOLK_HEXAGON_DSP = 4,
  NOLK_GRAPH_RUNTIME = 5,
};

enum DataType : int {
  DATA_TYPE_FP32 = 1,
  DATA_TYPE_FP16 = 2,
  DATA_TYPE_UINT8 = 3,
  DATA_TYPE_INT8 = 6,
};

struct NolkBuildConfig {
  uint32_t device_type = NOLK_ARM_CPU;  // 0..6 accepted
  int power_mode = 0;                   // -1..2
  int reserved0 = 0;
  const void* model = nullptr;          // model bytes, or a NUL-terminated path when model_size <= 0
  const char* output_format = nullptr;  // "NCHW" or "NHWC"
  int log_level = 3;                    // 0..5, clamped
  int model_size = 0;
  bool security_container = false;      // model bytes are wrapped in the integrity-checked container
  int llm_compute_type = 0;
  int data_type = DATA_TYPE_FP32;
  int opencl_priority = 0;              // 0..2
  char reserved1 = 0;
  char reserved2[8] = {};
  int num_threads = 4;                  // cap on the CPU runtime's threads
  char reserved3[16] = {};
  const char* dsp_lib_path = nullptr;
  char reserved4[8] = {};
  uint8_t netspace_type = 0;            // 0 classic, 1 LLM multi-graph
  const char* llm_model_file = nullptr;
  const char** llm_weights_files = nullptr;
  int llm_weights_num = 0;              // only 1 is supported
  int max_seq_len = 0;
};

}  // namespace nolkllm
