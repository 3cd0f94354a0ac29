// A backend for host tests: it answers a prompt by echoing its words one piece at a time, then
// "[end of text]", and remembers what the host did to it.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "llm_backend/common/llm_backend.h"

namespace qeltest {

// What the last created echo backend saw; reset by each new backend.
struct EchoTrace {
  bool configured = false;
  std::string model_dir;
  int seed = 0;
  int n_ctx = 0;
  bool timing_printed = false;
  bool released = false;
  bool destroyed = false;
};

inline EchoTrace& echo_trace() {
  static EchoTrace trace;
  return trace;
}

class EchoBackend : public qel::LLMBackend {
 public:
  EchoBackend() { echo_trace() = EchoTrace(); }
  ~EchoBackend() override { echo_trace().destroyed = true; }

  void config(const qel::llm_params& params) override {
    echo_trace().configured = true;
    echo_trace().model_dir = params.model_dir ? params.model_dir : "";
    echo_trace().seed = params.seed;
    echo_trace().n_ctx = params.n_ctx;
  }
  // A model directory named "missing" stands for a model that cannot be loaded.
  int init() override { return echo_trace().model_dir == "missing" ? qel::LLM_FAILURE : qel::LLM_SUCCESS; }
  int eval(std::string prompt, std::string& out, bool first, bool add_bos) override {
    if (first) {
      words_.clear();
      std::istringstream in(prompt);
      for (std::string w; in >> w;) words_.push_back(w);
      next_ = 0;
    }
    out = next_ < words_.size() ? words_[next_++] + " " : "[end of text]";
    return qel::LLM_SUCCESS;
  }
  int forward(std::string prompt, bool add_bos, Callback callback, void* user) override {
    std::string piece;
    for (bool first = true;; first = false) {
      const int rc = eval(first ? prompt : std::string(), piece, first, add_bos);
      if (rc != 0) return rc;
      callback(piece, user);
      if (piece.find("[end of text]") != std::string::npos) return qel::LLM_SUCCESS;
    }
  }
  int print_timing() override {
    echo_trace().timing_printed = true;
    std::printf("echo timing\n");
    return 0;
  }
  int release() override {
    echo_trace().released = true;
    return 0;
  }
  int llm_inquery() override { return 0; }
  void llm_interrupt() override {}
  void llm_continue() override {}
  int start_lora(const qel::LoRA_config&) override { return 0; }
  int release_lora(const qel::LoRA_config&) override { return 0; }
  int config_default(const char*) override { return 0; }
  int llm_reset() override { return 0; }
  int llm_reset(const qel::llm_params&) override { return 0; }
  double input_tokens_per_second() override { return 0; }
  double output_tokens_per_second() override { return 0; }
  double first_token_cost_time() override { return 0; }
  int is_llm_env_meet() override { return 0; }

 private:
  std::vector<std::string> words_;
  size_t next_ = 0;
};

class EchoBackendCreator : public qel::BackendCreator {
 public:
  qel::LLMBackend* create() const override { return new EchoBackend; }
};

}  // namespace qeltest
