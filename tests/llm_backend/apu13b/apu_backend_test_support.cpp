/*
 * Helpers shared by the APU backend tests: greedy sampling settings, a vocabulary of four named
 * tokens followed by the 256 single bytes, and prompt tokenization through the same tokenizer
 * calls the backends make. It also checks that re-initialising a running backend keeps the
 * simulator's handle count and grows the heap by less than one tokenizer.
 */
#include "tests/llm_backend/apu13b/apu_backend_test_support.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>

#include "npu_sim/sim_control.h"

#include "zelk_tokenizer.h"

namespace apubackendtest {

qel::llm_params greedy_params(const std::string& dir, int n_ctx, int max_out) {
  qel::llm_params q;
  // Only the pointer into `dir` is stored, so `dir` must outlive the returned settings.
  q.model_dir = dir.c_str();
  q.seed = 5;
  q.n_ctx = n_ctx;
  q.max_output_tokens = max_out;
  q.power_level = 100;
  q.top_k = 40;
  q.top_p = 0.95f;
  // Temperature 0 makes sampling greedy, so the sampled ids follow the scripted logits.
  q.temperature = 0.0f;
  q.repeat_penalty = 1.0f;
  return q;
}

zelktest::VocabEntries named_byte_vocab(const zelktest::VocabEntries& extra) {
  // The four named entries come first, which puts byte b at id 4 + b, the layout kBytes1b assumes.
  zelktest::VocabEntries v = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"<pad>", 0}};
  for (int b = 0; b < 256; ++b) v.emplace_back(std::string(1, static_cast<char>(b)), 0.0f);
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

std::vector<int> tokenize_like_backend(const std::string& vocab_file, const std::vector<std::string>& special_tokens,
                                       const std::string& text, bool add_bos) {
  void* h = nullptr;
  tokenizer_param tp;
  tp.vocab_file = vocab_file;
  tp.unk_token = "<unk>";
  tp.bos_token = "<s>";
  tp.eos_token = "</s>";
  tp.pad_token = "<pad>";
  tp.special_tokens = special_tokens;
  EXPECT_EQ(tokenizer_init(&h, 1, tp), 0);
  std::vector<int> ids = tokenize(h, text, add_bos, static_cast<Prompt_Handing>(7));
  tokenizer_release(&h);
  return ids;
}

namespace {

// glibc's uordblks is the number of bytes held by allocated chunks.
int64_t heap_in_use() { return static_cast<int64_t>(mallinfo2().uordblks); }

}  // namespace

void expect_reinit_replaces_the_context(qel::LLMBackend& b, const std::string& vocab_file) {
  // The heap growth of one tokenizer on this vocabulary is the yardstick for the growth checked
  // below.
  int64_t tokenizer_bytes = heap_in_use();
  void* tokenizer = nullptr;
  tokenizer_param p;
  p.vocab_file = vocab_file;
  ASSERT_EQ(tokenizer_init(&tokenizer, 1, p), 0);
  tokenizer_bytes = heap_in_use() - tokenizer_bytes;
  tokenizer_release(&tokenizer);

  // The first re-initialisation is not measured, so one-time allocations do not count as growth.
  ASSERT_EQ(b.init(), 0);  // settles whatever a first re-initialisation allocates once
  const int handles = npu_sim::live_handles();
  const int64_t before = heap_in_use();
  // Three more inits must keep the handle count and grow the heap by less than one tokenizer.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.init(), 0);
  EXPECT_EQ(npu_sim::live_handles(), handles);
  if (tokenizer_bytes > 0) {
    EXPECT_LT(heap_in_use() - before, tokenizer_bytes);
  }
}

}  // namespace apubackendtest
