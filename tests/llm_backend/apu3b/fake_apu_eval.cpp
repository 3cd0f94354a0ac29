/*
 * FakeEval's overrides append their own name to the shared EvalScript's call list and return
 * whatever result the script holds, so a test sets results and hooks before the backend runs and
 * reads the record afterwards. Prefill and decode both go through step, which records the fed
 * tokens and then overwrites them with the next scripted tokens or with the filler. init stores
 * the context pointer in the script, so the on_load_model and on_export_statistics hooks can
 * inspect the backend's context when those calls happen.
 */
#include "tests/llm_backend/apu3b/fake_apu_eval.h"

#include <algorithm>

namespace apu3btest {

int EvalScript::count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// The context is kept in the script rather than in this object, so hooks still see it after the
// backend has replaced this evaluation.
int FakeEval::init(qel::apu_llm_context_3b* context, const qel::apu_eval_params*) {
  s_->calls.push_back("init");
  s_->context = context;
  return 0;
}

int FakeEval::load_model(const char* path) {
  s_->calls.push_back("load_model");
  s_->load_model_variant = path;
  // The hook runs before the scripted result is returned, so it can change the context even on a
  // load that is scripted to fail.
  if (s_->on_load_model) s_->on_load_model(s_->context);
  return s_->load_model_result;
}

int FakeEval::load_model_graph(const char* path, std::string variant) {
  s_->calls.push_back("load_model_graph");
  s_->graph_loads.push_back(std::string(path) + "|" + variant);
  return s_->load_graph_result;
}

// A nonzero result returns at once: the tokens stay as fed and next_step does not advance. With
// steps {{5},{6}}, a failing decode and then a good one yields 5, not 6.
int FakeEval::step(const char* name, std::vector<int>& tokens, int result) {
  s_->calls.push_back(name);
  s_->fed.push_back(tokens);
  if (result != 0) return result;
  if (s_->next_step < s_->steps.size())
    tokens = s_->steps[s_->next_step++];
  else
    tokens = {s_->filler};
  return 0;
}

int FakeEval::eval_model_prefill(std::vector<int>& tokens, const qel::llm_params_record*) {
  return step("prefill", tokens, s_->prefill_result);
}

int FakeEval::eval_model_decode(std::vector<int>& tokens, const qel::llm_params_record*) {
  return step("decode", tokens, s_->decode_result);
}

int FakeEval::export_statistics() {
  s_->calls.push_back("export_statistics");
  if (s_->on_export_statistics) s_->on_export_statistics(s_->context);
  return 0;
}

// Each call adds one entry, so a test can count how often the paths were set as well as check
// them.
void FakeEval::set_model_paths(const std::string& p1, const std::string& p2, const std::string& d1,
                               const std::string& d2) {
  s_->paths.push_back(p1 + "|" + p2 + "|" + d1 + "|" + d2);
}

}  // namespace apu3btest
