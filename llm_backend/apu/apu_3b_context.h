// The model context of the APU 3B backend: everything one initialised backend owns besides its
// parameters record and its evaluation object, which reaches the model, the timing counters and the
// worker pool through it.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm_backend/apu/apu_eval_params.h"
#include "llm_backend/apu/apu_lora_weights.h"
#include "llm_backend/apu/apu_model_config.h"
#include "llm_backend/apu/dmabuf.h"
#include "llm_backend/common/thread_pool.h"
#include "llm_backend/common/llm_backend.h"

namespace qel {

struct apu_llm_context_3b {
  // Timing of the last generation (microseconds) and its counts, filled by the evaluation object.
  int64_t t_load_us = 0;
  int64_t t_sample_us = 0;
  int64_t t_prompt_sample_us = 0;
  int64_t t_eval_us = 0;
  int64_t t_prompt_eval_us = 0;
  int64_t t_model_eval_us = 0;
  int32_t n_sample = 0;
  int32_t n_eval = 0;
  int32_t n_prompt_tokens = 0;
  int32_t n_generated = 0;

  int32_t apu_power = 100;
  std::string model_dir;

  // Prompt graphs of both halves, then decode graphs of both halves; null when not loaded.
  void* graphs[4] = {nullptr, nullptr, nullptr, nullptr};
  std::unique_ptr<DmaBufAllocator> allocator;
  void* tokenizer = nullptr;
  std::mt19937 rng;

  ThreadPool pool;

  int32_t n_ctx = 512;
  std::string npu_library_path;
  std::string pending_text;  // bytes produced but not yet handed out
  int64_t t_tokenize_us = 0;
  bool prefill_pending = true;
  int32_t half_pos[2] = {0, 0};  // positions of the two-half evaluations
  // Files of the two-half evaluation named after the model directory: the graphs (in the order of
  // `graphs`) and the shared weights of each half.
  std::string graph_names[4];
  std::string weights_names[2];
  int32_t n_predicted = 0;
  int32_t n_accepted = 0;

  // Configuration, parsed JSON configuration and the main and draft evaluation records.
  apu_model_setup setup;

  // Adapter state.
  std::string lora_name;
  std::unordered_map<std::string, LoRA_config> lora_configs;
  apu_lora_dims lora_dims;
  std::vector<std::string> lora_weights_files;                       // one per graph half
  std::vector<std::vector<std::unique_ptr<DmaBuffer>>> lora_buffers;  // per graph half
  std::vector<size_t> lora_buffer_sizes;                              // per target module

  bool json = true;  // the model directory holds the JSON configuration
  std::string config_name = kApuJsonConfigName;
};

// Frees every loaded graph handle of the context.
void free_model_graphs(apu_llm_context_3b& ctx);
// Unmaps, closes and frees every adapter buffer and empties the buffer and size lists.
void free_lora_buffers(apu_llm_context_3b& ctx);

}  // namespace qel
