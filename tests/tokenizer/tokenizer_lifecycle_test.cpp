// Memory a released tokenizer keeps: each tokenizer type goes through its whole cycle again and again (a
// refused tokenizer_init, then tokenizer_init, tokenize, token_to_str and the other readers,
// tokenizer_release), and the heap must hold no more after the warm-up rounds (held_bytes_rounds.h).
// The llama type reads the committed test model's vocabulary; the byte-level type a small vocabulary
// with long slot tokens, merges and a two-byte character. The first round keeps the regular-expression
// library's state made once per process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/held_bytes_rounds.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/tokenizer_params.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

struct TokenizerType {
  const char* kind;
  int type;
  tokenizer_param params;
  tokenizer_param refused;  // a set-up the type refuses part way
  std::string text;
};

// A vocabulary whose header counts more entries than the file holds: refused once the read has begun.
tokenizer_param withVocabCut(tokenizer_param p) {
  p.vocab_file = nolktest::writeScratchFile("lifecycle_cut_vocab.bin",
                                            zelktest::llamaVocabBytes(zelktest::byteVocab({{"he", -1.0f}}), 300));
  return p;
}

// The tokenizer library throws part way through its set-up for a merge of a text it does not know.
tokenizer_param withUnknownMerge(tokenizer_param p) {
  p.bpe_merges_file = nolktest::writeScratchFile("lifecycle_bad_merges.txt", "#version: 0.2\na b\nab q\n");
  return p;
}

// A refused set-up, then the whole cycle of a handle.
void cycle(const TokenizerType& t) {
  void* handle = nullptr;
  ASSERT_EQ(tokenizer_init(&handle, t.type, t.refused), -1);
  ASSERT_EQ(tokenizer_init(&handle, t.type, t.params), 0);
  const std::vector<int> ids = tokenize(handle, t.text, true, static_cast<Prompt_Handing>(7));
  ASSERT_GT(ids.size(), 3u);
  std::string text;
  for (int id : ids) {
    token_to_str(handle, id, text);
    id_to_token(handle, id, text);
  }
  token_to_str(handle, vocab_size(handle) + 5, text);
  const std::string slots[] = {get_unk_token(handle), get_bos_token(handle), get_eos_token(handle),
                               get_pad_token(handle)};
  EXPECT_EQ(slots[1], t.params.bos_token);
  tokenizer_release(&handle);
}

TEST(TokenizerLifecycle, EachTypeHoldsNothingOnceReleased) {
  const tokenizer_param committedModel =
      zelktest::backendLlamaParams(nolktest::sourcePath("tests/tokenizer/data/llama_test.bin"));
  const tokenizer_param small = zelktest::smallByteLevelParams();
  const TokenizerType types[] = {
      {"tokenizer llama", 1, committedModel, withVocabCut(committedModel),
       "[|SYSTEM|]:Be brief.\\n[|Human|]:What time is it? \xe2\x98\x83[|AI|]:  "},
      {"tokenizer byte-level", 0, small, withUnknownMerge(small),
       std::string("ab a") + zelktest::kLongEos + " ba \xc3\xa9 [|AI|]: b"},
  };
  for (const TokenizerType& t : types) {
    SCOPED_TRACE(t.kind);
    nolktest::expectHeldBytesSettle(t.kind, [&] { cycle(t); });
  }
}

}  // namespace
