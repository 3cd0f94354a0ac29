// The abstract 1B backend as its tests drive it: a test-only subclass that supplies its pure operations,
// and a model folder of simulator graphs that write scripted fp16 logits only, with the embedding table
// and a vocabulary of the special tokens and the 256 bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_1b_backend.h"

namespace apu1btest {

constexpr int kBytes1b = 4;  // id of byte b is kBytes1b + b
constexpr int kHidden = 32;
constexpr int kVocab1b = 50004;

class TestBackend1B : public qel::APUBackend1B {
 public:
  int llm_inquery() override { return inquery_; }
  void llm_interrupt() override { interrupt_ = true; }
  void llm_continue() override { interrupt_ = false; }
  int init_base(const qel::llm_params& params) override {
    config(params);
    return init();
  }
  int start_lora(const qel::LoRA_config&) override { return qel::LLM_SUCCESS; }
  int release_lora(const qel::LoRA_config&) override { return qel::LLM_SUCCESS; }
  int forward(std::string, bool, Callback, void*) override { return qel::LLM_SUCCESS; }
  int config_default(const char*) override { return qel::LLM_SUCCESS; }
};

// A fresh folder `name` with both graphs (row r of a pass yields script[visible columns - base]), the
// embedding table and the vocabulary.
std::string write_model(const std::string& name, const std::vector<int>& script, int base);

// The constants of the small geometry the graphs have.
qel::apu_1b_constants small_constants();

// Greedy parameters over `dir` with at most 8 output tokens.
qel::llm_params params_for(const std::string& dir, int n_ctx);

// A backend with the small constants, set up over `dir`; null when init_base refuses.
std::unique_ptr<TestBackend1B> start(const std::string& dir, int n_ctx = 64);

}  // namespace apu1btest
