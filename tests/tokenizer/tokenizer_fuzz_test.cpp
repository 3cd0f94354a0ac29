// Mutations of every vocabulary file tokenizer_init reads: the llama vocabulary, the count-prefixed
// vocabulary, the BPE vocabulary (JSON) and the merges list. No input may crash, trip a sanitizer or
// take seconds; a tokenizer that initialises must tokenize and give texts for ids in and out of range.
// Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/fuzz/mutator.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

constexpr int kInputs = 1000;

const std::vector<std::string> kTexts = {"<unk>", "<s>", "</s>", "<pad>", "a", "b", "ab", " "};
const char kBpeVocab[] = R"({"<unk>": 0, "<s>": 1, "</s>": 2, "<pad>": 3, "a": 4, "b": 5, "ab": 6, "\u0120": 7})";
const char kMerges[] = "#version: 0.2\na b\n";

tokenizer_param byteLevelParams() {
  tokenizer_param p;
  p.vocab_file = nolktest::writeScratchFile("vocab.bin", zelktest::countPrefixedBytes(kTexts));
  p.bpe_vocab_file = nolktest::writeScratchFile("vocab.json", kBpeVocab);
  p.bpe_merges_file = nolktest::writeScratchFile("merges.txt", kMerges);
  p.unk_token = "<unk>";
  p.bos_token = "<s>";
  p.eos_token = "</s>";
  p.pad_token = "<pad>";
  p.special_tokens = {"[|AI|]:"};
  return p;
}

// Initialises a tokenizer of `type` and, when it initialises, uses it.
void initAndUse(int type, const tokenizer_param& p) {
  nolktest::LogCapture log;
  void* handle = nullptr;
  if (tokenizer_init(&handle, type, p) != 0) return;
  tokenize(handle, "ab a [|AI|]: b\xe4\xb8\x80 x", true, static_cast<Prompt_Handing>(7));
  std::string text;
  for (int id : {-1, 0, 4, vocab_size(handle) - 1, vocab_size(handle), 1 << 30}) {
    token_to_str(handle, id, text);
    id_to_token(handle, id, text);
  }
  tokenizer_release(&handle);
}

// Writes each mutation of `seed` to `file` and initialises with `p`.
void fuzzFile(int type, const tokenizer_param& p, const std::string& file, const std::string& seed, uint32_t rng_seed,
              nolktest::Mutation mutation = nolktest::Mutation::kBytes) {
  nolktest::fuzz({seed}, kInputs, rng_seed, [&](const std::string& bytes) {
    nolktest::writeScratchFile(file, bytes);
    initAndUse(type, p);
  }, mutation);
}

TEST(TokenizerFuzz, LlamaVocabulary) {
  tokenizer_param p;
  p.vocab_file = nolktest::scratchDir() + "/llama.bin";
  p.special_tokens = {"[|AI|]:"};
  fuzzFile(1, p, "llama.bin", zelktest::llamaVocabBytes(zelktest::byteVocab({{"ab", 1.0f}, {"<s>", 0.0f}})), 47);
}

TEST(TokenizerFuzz, CountPrefixedVocabulary) {
  fuzzFile(0, byteLevelParams(), "vocab.bin", zelktest::countPrefixedBytes(kTexts), 48);
}

TEST(TokenizerFuzz, BpeVocabulary) {
  fuzzFile(0, byteLevelParams(), "vocab.json", kBpeVocab, 49, nolktest::Mutation::kJson);
}

TEST(TokenizerFuzz, Merges) { fuzzFile(0, byteLevelParams(), "merges.txt", kMerges, 50); }

}  // namespace
