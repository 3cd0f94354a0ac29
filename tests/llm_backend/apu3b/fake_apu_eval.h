// A scripted evaluation strategy for the 3B backend: returns predetermined tokens, fails on request
// and records every call, so the backend's own logic is observable without a model.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_3b_eval_factory.h"
#include "llm_backend/apu/apu_base_eval.h"

namespace apu3btest {

struct EvalScript {
  // Tokens sampled by each prefill or decode call in turn; a call past the end samples `filler`.
  std::vector<std::vector<int>> steps;
  int filler = 'z';
  int load_model_result = 0;
  int load_graph_result = 0;
  int reload_result = 0;
  int prefill_result = 0;
  int decode_result = 0;
  std::function<void(qel::apu_llm_context_3b*)> on_load_model;
  std::function<void(qel::apu_llm_context_3b*)> on_export_statistics;

  // Recorded.
  std::vector<qel::APUEvalKind> kinds_made;
  std::vector<std::string> calls;        // "init", "load_model", "prefill", "decode", "reset", ...
  std::vector<std::vector<int>> fed;     // tokens handed to each prefill or decode call
  std::vector<std::string> paths;        // set_model_paths: the four paths joined by '|'
  std::vector<std::string> graph_loads;  // load_model_graph: "dir|variant"
  std::string load_model_variant;
  qel::apu_llm_context_3b* context = nullptr;
  int live = 0;  // evaluation objects not yet deleted
  size_t next_step = 0;

  int count(const std::string& call) const;
};

class FakeEval : public qel::APUBaseEval {
 public:
  explicit FakeEval(std::shared_ptr<EvalScript> script) : s_(std::move(script)) { ++s_->live; }
  ~FakeEval() override { --s_->live; }

  int init(qel::apu_llm_context_3b* context, const qel::apu_eval_params*) override;
  int load_model(const char* path) override;
  int load_model_graph(const char* path, std::string variant) override;
  int reload_graphs() override {
    s_->calls.push_back("reload_graphs");
    return s_->reload_result;
  }
  int eval_model_prefill(std::vector<int>& tokens, const qel::llm_params_record*) override;
  int eval_model_prefill_reused(std::vector<int>& tokens, const qel::llm_params_record* p, size_t) override {
    return eval_model_prefill(tokens, p);
  }
  int eval_model_decode(std::vector<int>& tokens, const qel::llm_params_record*) override;
  int reuse_kv_cache(void*, int*) override { return 0; }
  int export_statistics() override;
  void reset_eval() override { s_->calls.push_back("reset"); }
  void savePromptTokens(const std::vector<int>&, int) override {}
  bool has_saved_prompt() override { return false; }
  void clear_saved_prompt() override {}
  int findMatchingTokenCount(const std::vector<int>&) override { return 0; }
  void set_model_paths(const std::string& p1, const std::string& p2, const std::string& d1,
                       const std::string& d2) override;

 private:
  int step(const char* name, std::vector<int>& tokens, int result);
  std::shared_ptr<EvalScript> s_;
};

}  // namespace apu3btest
