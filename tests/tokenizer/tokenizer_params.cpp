/*
 * Builds the tokenizer_param sets the tokenizer tests use. The backend llama set points at a file
 * the caller names. The two small sets first write their vocabulary files to the scratch folder,
 * and their long slot tokens are also vocabulary entries, so every slot resolves to an id.
 */
#include "tests/tokenizer/tokenizer_params.h"

#include "tests/support/test_paths.h"
#include "tests/tokenizer/vocab_files.h"

namespace zelktest {

const char kLongUnk[] = "<|unknown-token|>";
const char kLongBos[] = "<|begin-of-text|>";
const char kLongEos[] = "<|end-of-the-text|>";
const char kLongPad[] = "<|padding-token|>";

namespace {

// Fills only the four slot texts; callers add the files and the tokens kept whole.
tokenizer_param longSlotParams() {
  tokenizer_param p;
  p.unk_token = kLongUnk;
  p.bos_token = kLongBos;
  p.eos_token = kLongEos;
  p.pad_token = kLongPad;
  return p;
}

}  // namespace

tokenizer_param backendLlamaParams(const std::string& vocab_file) {
  tokenizer_param p;
  p.vocab_file = vocab_file;
  p.unk_token = "<unk>";
  p.bos_token = "<s>";
  p.eos_token = "</s>";
  p.pad_token = "<pad>";
  p.special_tokens = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};
  return p;
}

tokenizer_param smallLlamaParams() {
  tokenizer_param p = longSlotParams();
  // byteVocab puts the 256 single bytes at ids 0..255, so "he" takes 256, "hello" 259 and the long
  // pad token 267.
  p.vocab_file = writeLlamaVocab(
      "llama.bin", byteVocab({{"he", -1.0f}, {"ll", -1.0f}, {"hell", -0.5f}, {"hello", -0.2f}, {" hello", -0.1f},
                              {"\xc3\xb6", -1.0f}, {"[|Human|]:", 0.0f}, {"[|AI|]:", 0.0f}, {kLongUnk, 0.0f},
                              {kLongBos, 0.0f}, {kLongEos, 0.0f}, {kLongPad, 0.0f}}));
  p.special_tokens = {"[|Human|]:", "[|AI|]:"};
  return p;
}

tokenizer_param smallByteLevelParams() {
  tokenizer_param p = longSlotParams();
  p.vocab_file = nolktest::writeScratchFile(
      "vocab.bin", countPrefixedBytes({kLongUnk, kLongBos, kLongEos, kLongPad, "a", "b", "ab", " ", "\xc3\xa9", "\xc3",
                                       "\xa9", "[|AI|]:"}));
  p.bpe_vocab_file = nolktest::writeScratchFile(
      "vocab.json", std::string("{\"") + kLongUnk + "\": 0, \"" + kLongBos + "\": 1, \"" + kLongEos + "\": 2, \"" +
                        kLongPad +
                        R"(": 3, "a": 4, "b": 5, "ab": 6, "\u0120": 7, "\u00c3\u00a9": 8, "\u00c3": 9, "\u00a9": 10})");
  // The second merge joins the byte-level characters for bytes 0xC3 and 0xA9 into id 8 ("é"); the
  // first joins "a" and "b" into id 6.
  p.bpe_merges_file = nolktest::writeScratchFile("merges.txt", "#version: 0.2\na b\n\xc3\x83 \xc2\xa9\n");
  p.special_tokens = {"[|AI|]:"};
  return p;
}

}  // namespace zelktest
