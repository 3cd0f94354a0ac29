// The 7B text-generation backend (creator id 0): tokenizes and clips the prompt, drives the two-half
// model context (prefill on the first evaluation after loading or a reset, then one decode step per
// token), samples in half precision and streams the text, holding back incomplete UTF-8 characters.
#pragma once

#include <string>

#include "llm_backend/apu/apu_7b_model_context.h"
#include "llm_backend/apu/apu_streaming_backend.h"

namespace qel {

class APUBackend7B : public APUStreamingBackend<apu_llm_context_7b> {
 public:
  APUBackend7B();

  int init() override;
  int start_lora(const LoRA_config& lora) override;
  int release_lora(const LoRA_config& lora) override;
  int eval(std::string prompt, std::string& out, bool first, bool add_bos) override;
  int config_default(const char* path) override;
  int print_timing() override;
  int llm_reset() override;
  using APUStreamingBackend::llm_reset;

 private:
  // Frees the four graphs and loads them from `directory`: 0, or 1 on failure.
  int reload_graphs(const char* directory);
  // Frees the adapter buffers and clears the current adapter, so runs pass no adapter inputs.
  void drop_adapter();
};

class APUBackendCreator : public BackendCreator {
 public:
  LLMBackend* create() const override;
};

}  // namespace qel
