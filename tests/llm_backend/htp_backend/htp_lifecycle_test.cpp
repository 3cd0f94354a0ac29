// The HTP backends' whole cycle repeated in one process: created through the host, set up, one request
// answered, released and deleted. The NPU environment, and the shared-memory library it loads, come
// up and go down with each round; after the first rounds the heap holds no more.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"
#include "tests/support/held_bytes_rounds.h"

namespace {

constexpr char kPrompt[] = "hello [|AI|]:";

// A scripted model that answers "ok" and then ends the text.
npufixture::HtpModelConfig answering_ok(npufixture::HtpModelConfig cfg) {
  cfg.script = {htptest::kBytes + 'o', htptest::kBytes + 'k'};
  cfg.script_base = static_cast<int>(htptest::tokens_of(kPrompt, true).size()) - 1;
  return cfg;
}

TEST(HtpLifecycle, EachRoundOfEveryBackendHoldsNoMoreThanTheLast) {
  const struct {
    const char* name;
    int id;
    npufixture::HtpModelConfig model;
    const char* vocab;
  } backends[] = {
      {"HTP 3B", qel::LLM_BACKEND_HTP_3B, answering_ok(htptest::model_3b()), "llama-vocab-10w.bin"},
      {"HTP 7B", qel::LLM_BACKEND_HTP_7B, answering_ok(htptest::model_7b()), "llama-7b-vocab-10w-1121.bin"},
  };
  for (const auto& c : backends) {
    SCOPED_TRACE(c.name);
    npu_sim::reset();
    const htptest::ModelDir m = htptest::write_builtin_model(std::string("lifecycle_") + c.name, c.model, c.vocab);
    const qel::llm_params p = htptest::greedy_params(m.dir, 1024, 3);
    nolktest::expectHeldBytesSettle(c.name, [&] {
      std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(c.id));
      ASSERT_TRUE(b);
      ASSERT_EQ(b->init_base(p), 0);
      std::string answer;
      ASSERT_EQ(b->forward(kPrompt, true, [&](const std::string& piece, void*) { answer += piece; }, nullptr), 0);
      ASSERT_EQ(answer, "ok[end of text]");
      ASSERT_EQ(b->release(), 0);
    });
  }
}

}  // namespace
