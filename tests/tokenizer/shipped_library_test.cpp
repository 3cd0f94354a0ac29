// The shipped libzelk_tokenizer.so, linked as a backend links it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tests/support/test_paths.h"
#include "tests/tokenizer/tokenizer_params.h"
#include "zelk_tokenizer.h"

namespace {

TEST(ShippedTokenizer, ExportsOnlyTheApi) {
  // RTLD_NOLOAD returns a handle only if the library is already loaded, here by linking. The added
  // reference is dropped by dlclose at the end.
  void* lib = dlopen("libzelk_tokenizer.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The mangled names tie each lookup to a full C++ signature, so a changed parameter type makes
  // the symbol missing.
  const char* exported[] = {
      "_Z14tokenizer_initPPviRK15tokenizer_param",
      "_Z8tokenizePvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEb14Prompt_Handing",
      "_Z12token_to_strPviRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
      "_Z11id_to_tokenPviRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
      "_Z10vocab_sizePv",
      "_Z13get_unk_tokenB5cxx11PKv",
      "_Z13get_bos_tokenB5cxx11PKv",
      "_Z13get_eos_tokenB5cxx11PKv",
      "_Z13get_pad_tokenB5cxx11PKv",
      "_Z16get_unk_token_idPKv",
      "_Z16get_bos_token_idPKv",
      "_Z16get_eos_token_idPKv",
      "_Z16get_pad_token_idPKv",
      "_Z17tokenizer_releasePPv",
      "_ZN18BloomFastTokenizerC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_RKSt6vectorIS5_SaIS5_EEjS7_"
      "S7_S7_S7_bS7_S7_b",
  };
  for (const char* name : exported) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // Internal functions must not be reachable by dlsym from outside the library.
  const char* hidden[] = {
      "_ZN10LlamaVocab4loadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERS_",
      "_ZN14LlamaTokenizer8tokenizeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERSt6vectorIiSaIiEEi",
      "_Z10load_vocabRK15tokenizer_paramRSt13unordered_mapIiNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt4hash"
      "IiESt8equal_toIiESaISt4pairIKiS8_EEE",
  };
  for (const char* name : hidden) EXPECT_EQ(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

TEST(ShippedTokenizer, TokenizesAsTheBackendsCallIt) {
  const tokenizer_param p =
      zelktest::backendLlamaParams(nolktest::sourcePath("tests/tokenizer/data/llama_test.bin"));
  void* handle = nullptr;
  ASSERT_EQ(tokenizer_init(&handle, 1, p), 0);
  // The role tags keep their own ids (4 and 5); the question is cut as the test model cuts it.
  EXPECT_EQ(tokenize(handle, "[|Human|]:What time is it?  [|AI|]:", true, static_cast<Prompt_Handing>(7)),
            (std::vector<int>{1, 4, 647, 599, 465, 584, 1285, 5}));
  std::string text;
  // Id 647 decodes with its leading space, the first piece after the Human tag above.
  token_to_str(handle, 647, text);
  EXPECT_EQ(text, " What");
  tokenizer_release(&handle);
  EXPECT_EQ(handle, nullptr);
}

// Type 0 takes the byte-level path, which reads vocab.bin together with the JSON vocabulary and
// the merges list.
TEST(ShippedTokenizer, ByteLevelType) {
  const std::string dir = nolktest::sourcePath("tests/tokenizer/data/gpt2/");
  tokenizer_param p;
  p.vocab_file = dir + "vocab.bin";
  p.bpe_vocab_file = dir + "vocab.json";
  p.bpe_merges_file = dir + "merges.txt";
  p.eos_token = "<|endoftext|>";
  void* handle = nullptr;
  ASSERT_EQ(tokenizer_init(&handle, 0, p), 0);
  // The eos text is matched whole and maps to 50256. With vocab_size 50257, that is the last id.
  EXPECT_EQ(tokenize(handle, "Hello world<|endoftext|>", false, static_cast<Prompt_Handing>(0)),
            (std::vector<int>{15496, 995, 50256}));
  EXPECT_EQ(vocab_size(handle), 50257);
  tokenizer_release(&handle);
}

}  // namespace
