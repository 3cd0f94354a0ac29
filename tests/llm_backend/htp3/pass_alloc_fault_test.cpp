// A pass of the model context when memory runs out: every allocation point of a prompt pass and of a
// decode step made to fail in turn, alone and with every later one failing too. Each graph's cache
// update is a batch of jobs; a pass that refuses has queued none of them, so the same step retried
// without a reset continues the conversation as a clean run does, and after a reset a new conversation
// matches a fresh context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/htp/llama_model_context.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/htp3/inference_fixture.h"
#include "tests/support/alloc_walk.h"

namespace qel {
namespace {

using PassAllocFault = InferenceFixture;

// What the backends' reset does to the context between conversations.
void restart(llama_model_context& ctx) {
  ctx.reset_thread_pool();
  ctx.reset_model_tensors();
  ctx.set_status(kPromptPass);
}

// Runs the conversation on from `out` (the tokens so far, empty before the prompt pass) to `total`
// tokens, one step at a time as the backend does; stops at a refused step.
void continue_conversation(llama_model_context& ctx, const std::vector<int>& prompt, std::vector<int>& out,
                           size_t total) {
  if (out.empty()) {
    ctx.set_status(kPromptPass);
    if (ctx.run(prompt.data(), 0, static_cast<int>(prompt.size())) != 1) return;
    out.push_back(InferenceFixture::argmax(ctx, 0, static_cast<int>(prompt.size())));
  }
  ctx.set_status(kDecodePass);
  while (out.size() < total) {
    if (ctx.run(&out.back(), static_cast<int>(prompt.size() + out.size() - 1), 1) != 1) return;
    out.push_back(InferenceFixture::argmax(ctx, 1, 1));
  }
}

// Two parts: a decode step queues a batch of updates per graph, and with zero-copy windows each batch
// also moves its graph's window offsets.
TEST_F(PassAllocFault, ARefusedPassQueuesNoUpdateAndTheStepCanBeRetried) {
  const std::vector<int> prompt = {5, 17, 9, 33}, second = {40, 3, 22, 7};
  constexpr size_t kTokens = 6;
  for (int zero_copy : {1, 0}) {
    npu_sim::reset();
    cfg.zero_copy = zero_copy;
    cfg.left_padding = 1;
    auto ctx = load(zero_copy ? "pass_fault_zc" : "pass_fault");
    const std::vector<int> want = reference(fixture, prompt, kTokens - 1);
    const std::vector<int> want_second = reference(fixture, second, 3);
    for (const size_t done : {size_t{0}, size_t{3}}) {
      const std::string call = std::string(done == 0 ? "prompt pass" : "decode step") +
                               (zero_copy ? ", zero-copy windows" : ", copied windows");
      std::vector<int> out;
      nolktest::AllocWalk w;
      w.call = call;
      w.prepare = [&] {
        npu_sim::clear_errors();
        restart(*ctx);
        out.clear();
        if (done > 0) continue_conversation(*ctx, prompt, out, done);
        ASSERT_EQ(out.size(), done) << testing::PrintToString(npu_sim::errors());
        ctx->set_status(done == 0 ? kPromptPass : kDecodePass);
      };
      w.run = [&] {
        const int n_past = done == 0 ? 0 : static_cast<int>(prompt.size() + done - 1);
        const int* ids = done == 0 ? prompt.data() : &out.back();
        const int n = done == 0 ? static_cast<int>(prompt.size()) : 1;
        // The backends' entry guard turns what the pass raises into a refusal.
        return guard_entry("run", 1, [&] { return ctx->run(ids, n_past, n) == 1 ? 0 : 1; });
      };
      w.refusal_codes = {1};
      w.kept = nolktest::keep([&] { return ctx->shift_total; });
      w.on_success = [&] {
        out.push_back(done == 0 ? argmax(*ctx, 0, static_cast<int>(prompt.size())) : argmax(*ctx, 1, 1));
      };
      w.afterwards = [&] {
        // The step again, without a reset, then the rest of the conversation.
        continue_conversation(*ctx, prompt, out, kTokens);
        EXPECT_EQ(out, want) << testing::PrintToString(npu_sim::errors());
        restart(*ctx);
        EXPECT_EQ(generate(*ctx, second, 3), want_second) << testing::PrintToString(npu_sim::errors());
      };
      for (const nolktest::WalkResult& r : nolktest::walkAllocationsInBothModes(w)) EXPECT_GT(r.refused, 0) << call;
    }
  }
}

}  // namespace
}  // namespace qel
