// What the APU backend tests (7B, 13B, 1B) share: the greedy settings they generate with, the test
// vocabulary's layout and the prompt ids as a backend's own tokenizer makes them.
#pragma once

#include <string>
#include <vector>

#include "llm_backend/common/llm_backend.h"
#include "tests/tokenizer/vocab_files.h"

namespace apubackendtest {

// Seed 5, power 100, top-k 40, top-p 0.95, temperature 0, no repeat penalty, on the model folder `dir`
// (which must outlive the settings).
qel::llm_params greedy_params(const std::string& dir, int n_ctx, int max_out);

// <unk>, <s>, </s>, <pad>, the 256 bytes (byte b is id 4 + b), then `extra`.
zelktest::VocabEntries named_byte_vocab(const zelktest::VocabEntries& extra = {});

// `text` through a llama tokenizer on `vocab_file` with the four named tokens and `special_tokens`, with
// the prompt handling every APU backend uses.
std::vector<int> tokenize_like_backend(const std::string& vocab_file, const std::vector<std::string>& special_tokens,
                                       const std::string& text, bool add_bos);

// Initialises the running backend `b` again, three times: each new context replaces the old one, so the
// simulator's graph handles stay as many and the heap does not keep a tokenizer on `vocab_file` per call
// (checked where the allocator reports its use; the sanitizers' allocator does not).
void expect_reinit_replaces_the_context(qel::LLMBackend& b, const std::string& vocab_file);

}  // namespace apubackendtest
