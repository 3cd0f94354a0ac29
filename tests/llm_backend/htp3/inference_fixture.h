// A model context over the simulator's records model, as the backends drive it: the fixture model
// (two parts, part 3 bound first and run last), a context loaded over it with its cache, whole passes,
// and the tokens a run that sees the whole conversation produces.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "llm_backend/htp/llama_model_context.h"
#include "npu_sim/sim_control.h"
#include "tests/support/npu_fixture/htp_model_writer.h"

namespace qel {

// Tokens the records model produces when every step sees the whole conversation so far.
std::vector<int> reference(const npufixture::HtpModelConfig& f, const std::vector<int>& prompt, int steps);

// Rewrites each part's prefill description to take the prompt in patches of S rows (the fixture kit
// writes prefill graphs of K rows).
void write_patch_graphs(const npufixture::HtpModelConfig& f, const npufixture::HtpModelFiles& files, int S);

class InferenceFixture : public ::testing::Test {
 public:
  // The most likely token of logits row `index` of the last pass.
  static int argmax(llama_model_context& ctx, unsigned index, int n_tokens);
  // The backend's order of calls: prompt pass, then one decode pass per generated token.
  static std::vector<int> generate(llama_model_context& ctx, const std::vector<int>& prompt, int steps);

 protected:
  void SetUp() override {
    npu_sim::reset();
    ASSERT_EQ(hvx_ion_env_init(CDSPRPC_LIB), 0);
    fixture.K = 48;
  }
  void TearDown() override { hvx_ion_env_deinit(nullptr); }

  // Writes the fixture model into folder `name` and loads a context with its cache.
  std::unique_ptr<llama_model_context> load(const std::string& name);

  npufixture::HtpModelConfig fixture;
  npufixture::HtpModelFiles files;
  int patch = 0;  // rows of the prefill graphs when they take the prompt in patches
  std::string suffix;  // the context-length suffix of the description files
  std::string dir;
  std::unique_ptr<kv_cache> cache;
  llama_context_config cfg;
};

}  // namespace qel
