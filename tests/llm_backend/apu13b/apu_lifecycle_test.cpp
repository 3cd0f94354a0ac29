// The APU backends' whole cycle repeated in one process: created, set up on a simulator model, one
// request answered, released and deleted. Every round answers as the first did, and after the first
// rounds the heap holds no more.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kperfd/perf_lock_record.h"
#include "llm_backend/apu/apu_13b_backend.h"
#include "llm_backend/apu/apu_3b_backend.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/apu13b/apu13b_pair.h"
#include "tests/llm_backend/apu13b/apu1b_fixture.h"
#include "tests/llm_backend/apu13b/apu_backend_test_support.h"
#include "tests/llm_backend/apu7b/apu7b_fixture.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/llm_backend/apu_eval/fixture_json.h"
#include "tests/support/held_bytes_rounds.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

// One backend's cycle: `make` creates it (null fails the round), `params` set it up.
struct Backend {
  std::string name;
  std::function<std::unique_ptr<qel::LLMBackend>()> make;
  qel::llm_params params;
  std::string model_dir;  // kept alive for `params`
};

// The 3B backend on a JSON-configured one-graph model, its memory-pressure files in the model folder.
Backend apu_3b() {
  const apuevaltest::EvalModel m = apuevaltest::write_model("lifecycle_3b", apuevaltest::small_config(2, 1));
  apuevaltest::write_plain_config(m.dir, m.cfg, m.files);
  qel::APUBackend3BHooks hooks;
  hooks.memory_pressure.trigger = m.dir + "/trigger";
  hooks.memory_pressure.shrink = m.dir + "/shrink";
  Backend b{"APU 3B", [hooks] { return std::make_unique<qel::APUBackend3B>(hooks); },
            apubackendtest::greedy_params(m.dir, m.cfg.ML, 16), m.dir};
  b.params.model_variant = "plain";
  b.params.thread_count = 1;
  return b;
}

// Its vocabulary is the special tokens and the bytes, all of which the model's rows cover.
Backend apu_7b() {
  npufixture::ApuModelConfig cfg = apu7btest::small_7b_config();
  cfg.V = 260;
  const apu7btest::Model7b m = apu7btest::write_model_7b("lifecycle_7b", cfg);
  npufixture::write_file(m.dir + "/llama7b_5w_vocab.bin", zelktest::llamaVocabBytes(apubackendtest::named_byte_vocab()));
  return {"APU 7B",
          [] { return std::unique_ptr<qel::LLMBackend>(qel::createLLMBackend(qel::LLM_BACKEND_APU_7B)); },
          apubackendtest::greedy_params(m.dir, 32, 8), m.dir};
}

Backend apu_13b() {
  const apu13btest::Pair p = apu13btest::write_pair("lifecycle_13b", {}, 0, 32);
  return {"APU 13B",
          [p]() -> std::unique_ptr<qel::LLMBackend> {
            std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_APU_13B));
            auto* b13 = dynamic_cast<qel::APUBackend13B*>(b.get());
            if (b13 == nullptr) return nullptr;
            b13->use_model_constants(p.target.constants, p.draft.constants);
            return b;
          },
          apubackendtest::greedy_params(p.dir, 32, 8), p.dir};
}

// The 1B backend is not registered and leaves forward to a subclass: its cycle evaluates directly.
Backend apu_1b() {
  const std::string dir = apu1btest::write_model("lifecycle_1b", {}, 0);
  return {"APU 1B",
          [] {
            auto b = std::make_unique<apu1btest::TestBackend1B>();
            b->use_model_constants(apu1btest::small_constants());
            return std::unique_ptr<qel::LLMBackend>(std::move(b));
          },
          apu1btest::params_for(dir, 64), dir};
}

// The answer to one request: forward's pieces, or for the 1B backend its first evaluation's text.
std::string answer(qel::LLMBackend& b, bool evaluates) {
  std::string text;
  if (evaluates) {
    EXPECT_EQ(b.eval("Hello there.", text, true, true), 0);
  } else {
    EXPECT_EQ(b.forward("Hello there.", true, [&](const std::string& piece, void*) { text += piece; }, nullptr), 0);
  }
  return text;
}

TEST(ApuLifecycle, EachRoundOfEveryBackendAnswersAlikeAndHoldsNoMoreThanTheLast) {
  qel::output_reserve = 300;
  qel::max_output_len = 4;
  for (const std::function<Backend()>& write : {apu_3b, apu_7b, apu_13b, apu_1b}) {
    npu_sim::reset();
    Backend c = write();
    c.params.model_dir = c.model_dir.c_str();
    SCOPED_TRACE(c.name);
    std::optional<std::string> first;
    nolktest::expectHeldBytesSettle(c.name, [&] {
      // The performance-lock stand-in keeps a record of every call for tests; it is not the backend's.
      kperfd::reset();
      std::unique_ptr<qel::LLMBackend> b = c.make();
      ASSERT_TRUE(b);
      ASSERT_EQ(b->init_base(c.params), 0);
      const std::string text = answer(*b, c.name == "APU 1B");
      if (!first) first = text;
      EXPECT_EQ(text, *first);
      ASSERT_EQ(b->release(), 0);
    });
    EXPECT_EQ(npu_sim::live_handles(), 0);
  }
}

}  // namespace
