// The exported API on the byte-level path (type 0), over GPT-2's vocabulary.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

std::string gpt2Path(const std::string& name) { return nolktest::sourcePath("tests/tokenizer/data/gpt2/" + name); }

// One text serves as unk, bos and eos; <pad> is not in GPT-2's vocabulary, which
// TokenTextsAndGetters depends on.
tokenizer_param gpt2Params(const std::vector<std::string>& special_tokens = {}) {
  tokenizer_param p;
  p.vocab_file = gpt2Path("vocab.bin");
  p.bpe_vocab_file = gpt2Path("vocab.json");
  p.bpe_merges_file = gpt2Path("merges.txt");
  p.unk_token = "<|endoftext|>";
  p.bos_token = "<|endoftext|>";
  p.eos_token = "<|endoftext|>";
  p.pad_token = "<pad>";
  p.special_tokens = special_tokens;
  return p;
}

// A tiny vocabulary holding the backends' special tokens.
tokenizer_param tinyParams(const std::vector<std::string>& texts) {
  tokenizer_param p;
  p.vocab_file = nolktest::writeScratchFile("tiny.bin", zelktest::countPrefixedBytes(texts));
  p.bpe_vocab_file = nolktest::writeScratchFile(
      "tiny.json", R"({"<unk>": 0, "<s>": 1, "</s>": 2, "<pad>": 3, "a": 4, "b": 5, "ab": 6, "\u0120": 7})");
  // The single merge joins a and b into ab, id 6.
  p.bpe_merges_file = nolktest::writeScratchFile("tiny.txt", "#version: 0.2\na b\n");
  p.unk_token = "<unk>";
  p.bos_token = "<s>";
  p.eos_token = "</s>";
  p.pad_token = "<pad>";
  return p;
}

const std::vector<std::string> kTinyTexts = {"<unk>", "<s>", "</s>", "<pad>", "a", "b", "ab", " "};

class BloomApi : public testing::Test {
 protected:
  // One handle, with two added tokens, is shared by every test of the suite and released after the
  // last.
  static void SetUpTestSuite() { ASSERT_EQ(tokenizer_init(&handle_, 0, gpt2Params({"[|Human|]:", "[|AI|]:"})), 0); }
  static void TearDownTestSuite() { tokenizer_release(&handle_); }
  static void* handle_;
};
void* BloomApi::handle_ = nullptr;

TEST_F(BloomApi, MatchesGpt2EncoderWhateverBosAndFlags) {
  std::ifstream in(gpt2Path("golden.json"));
  const nlohmann::json cases = nlohmann::json::parse(in).at("single_spaced");
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    const std::vector<int> expected = c["ids"];
    // All four combinations of flags 0 or 7 and add_bos must give the golden ids, so this path
    // never prepends bos.
    for (int flags : {0, 7}) {
      for (bool add_bos : {false, true}) {
        EXPECT_EQ(tokenize(handle_, text, add_bos, static_cast<Prompt_Handing>(flags)), expected);
      }
    }
  }
  // One case outside the golden file and the empty text, with bos requested.
  EXPECT_EQ(tokenize(handle_, "Hello world", true, static_cast<Prompt_Handing>(7)), (std::vector<int>{15496, 995}));
  EXPECT_TRUE(tokenize(handle_, "", true, static_cast<Prompt_Handing>(7)).empty());
}

TEST_F(BloomApi, NormalizesAndCutsOutAddedTokens) {
  const auto none = static_cast<Prompt_Handing>(0);
  // "e" followed by a combining acute accent is encoded as the composed "é".
  EXPECT_EQ(tokenize(handle_, "cafe\xCC\x81", false, none), tokenize(handle_, "caf\xC3\xA9", false, none));
  // Added tokens absent from the vocabulary take ids from 50257 upward; the slot token keeps its own.
  EXPECT_EQ(tokenize(handle_, "[|Human|]:Hi<|endoftext|>[|AI|]:", false, none),
            (std::vector<int>{50257, 17250, 50256, 50258}));
}

TEST_F(BloomApi, TokenTextsAndGetters) {
  const int n = vocab_size(handle_);
  EXPECT_EQ(n, 50257);
  std::string text = "stale";
  // Ids outside 0..n-1 clear the text rather than keep the old value.
  for (int id : {-1, n, n + 1}) {
    token_to_str(handle_, id, text);
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(vocab_size(handle_), n);
  token_to_str(handle_, 995, text);
  EXPECT_EQ(text, " world");  // the decoded bytes
  id_to_token(handle_, 995, text);
  EXPECT_EQ(text, "\xC4\xA0world");  // the vocabulary's form
  // An added token's id above the vocabulary still maps back to its text.
  id_to_token(handle_, 50257, text);
  EXPECT_EQ(text, "[|Human|]:");
  text = "kept";
  // For an invalid id id_to_token leaves the text unchanged, unlike token_to_str.
  id_to_token(handle_, -1, text);
  EXPECT_EQ(text, "kept");

  EXPECT_EQ(get_bos_token(handle_), "<|endoftext|>");
  EXPECT_EQ(get_bos_token_id(handle_), 50256);
  EXPECT_EQ(get_eos_token_id(handle_), 50256);
  EXPECT_EQ(get_unk_token_id(handle_), 50256);
  // A slot the vocabulary lacks keeps its text but no id, and is not cut out of text.
  EXPECT_EQ(get_pad_token(handle_), "<pad>");
  EXPECT_EQ(get_pad_token_id(handle_), -1);
  // Without an id, <pad> is split as ordinary text into three tokens.
  EXPECT_EQ(tokenize(handle_, "<pad>", false, static_cast<Prompt_Handing>(0)), (std::vector<int>{27, 15636, 29}));
}

TEST(BloomApiFile, BackendSlotTexts) {
  void* handle = nullptr;
  ASSERT_EQ(tokenizer_init(&handle, 0, tinyParams(kTinyTexts)), 0);
  EXPECT_EQ(get_bos_token(handle), "<s>");
  EXPECT_EQ(get_pad_token(handle), "<pad>");
  EXPECT_EQ(std::vector<int>({get_unk_token_id(handle), get_bos_token_id(handle), get_eos_token_id(handle),
                              get_pad_token_id(handle)}),
            std::vector<int>({0, 1, 2, 3}));
  // ab merges to 6, the space is 7, <s> is cut out as special token 1 and a is 4; no bos is
  // prepended despite add_bos.
  EXPECT_EQ(tokenize(handle, "ab <s>a", true, static_cast<Prompt_Handing>(7)), (std::vector<int>{6, 7, 1, 4}));
  tokenizer_release(&handle);
  // Releasing resets the caller's handle to null.
  EXPECT_EQ(handle, nullptr);
}

TEST(BloomApiFile, CountPrefixedVocabulary) {
  nolktest::LogCapture log;
  void* handle = nullptr;
  // A count of 0 (or less) means no entries; the BPE vocabulary no longer matches, which is logged.
  for (int32_t count : {0, -5}) {
    tokenizer_param p = tinyParams({});
    // The vocab file claims count entries (0 or -5) with none following.
    p.vocab_file = nolktest::writeScratchFile("zero.bin", zelktest::countPrefixedBytes({}, count));
    ASSERT_EQ(tokenizer_init(&handle, 0, p), 0);
    EXPECT_EQ(vocab_size(handle), 0);
    std::string text = "stale";
    token_to_str(handle, 0, text);
    EXPECT_EQ(text, "");
    tokenizer_release(&handle);
  }
  // Each of the two inits logs the mismatch once.
  EXPECT_EQ(log.count("vocab size 0 does not match the BPE vocabulary"), 2) << log.dump();

  // Texts stop at a zero byte; a matching vocabulary logs nothing.
  log.clear();
  std::vector<std::string> texts = kTinyTexts;
  // Entry 4 carries a zero byte inside its length; the entry count still matches, but its text
  // ends at a.
  texts[4] = std::string("a\0z", 3);
  ASSERT_EQ(tokenizer_init(&handle, 0, tinyParams(texts)), 0);
  std::string text;
  token_to_str(handle, 4, text);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(log.count("does not match"), 0) << log.dump();
  tokenizer_release(&handle);
}

TEST(BloomApiFile, InitFailuresLeaveThePointer) {
  const std::string missing = nolktest::scratchDir() + "/missing.bin";
  std::string huge_len = zelktest::countPrefixedBytes({"ab"});
  // Overwrites bytes 4 and 7 of the one-entry file for the length past the end case.
  huge_len[4] = '\xff';
  huge_len[7] = '\x7f';
  const struct {
    const char* name;
    std::string vocab_file;
    std::string bpe_vocab_file;
    std::string message;
    // Left empty by most cases, so they keep the tiny merges file.
    std::string bpe_merges_file = "";
  } cases[] = {
      {"missing vocabulary", missing, "", "failed to load vocab"},
      {"a folder as vocabulary", nolktest::scratchDir(), "", "failed to load vocab"},
      {"count beyond the entries", nolktest::writeScratchFile("c.bin", zelktest::countPrefixedBytes({"a"}, 3)), "",
       "failed to load vocab"},
      {"count beyond the file", nolktest::writeScratchFile("h.bin", zelktest::countPrefixedBytes({}, 0x7fffffff)), "",
       "failed to load vocab"},
      {"length past the end", nolktest::writeScratchFile("l.bin", huge_len), "", "failed to load vocab"},
      {"short count", nolktest::writeScratchFile("s.bin", "\x01\x00"), "", "failed to load vocab"},
      {"missing BPE vocabulary", "", missing, "failed to create BloomFastTokenizer: cannot open vocab file " + missing},
      {"broken BPE vocabulary", "", nolktest::writeScratchFile("b.json", "{\"a\": 0,"),
       "failed to create BloomFastTokenizer: "},
      {"a folder as BPE vocabulary", "", nolktest::scratchDir(), "failed to create BloomFastTokenizer: "},
      // A folder opens but cannot be read: it once gave an empty merges list in silence.
      {"a folder as merges", "", "", "failed to create BloomFastTokenizer: cannot read merges file " +
       nolktest::scratchDir(), nolktest::scratchDir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tokenizer_param p = tinyParams(kTinyTexts);
    // An empty path keeps the tiny model's file, so each case breaks only one input.
    if (!c.vocab_file.empty()) p.vocab_file = c.vocab_file;
    if (!c.bpe_vocab_file.empty()) p.bpe_vocab_file = c.bpe_vocab_file;
    if (!c.bpe_merges_file.empty()) p.bpe_merges_file = c.bpe_merges_file;
    nolktest::LogCapture log;
    testing::internal::CaptureStderr();
    // A non-null sentinel shows that a failed init leaves the caller's pointer untouched.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* handle = sentinel;
    EXPECT_EQ(tokenizer_init(&handle, 0, p), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handle, sentinel);
    ASSERT_FALSE(log.lines().empty());
    // The last logged line must have priority 6 and the tokenizer's tag and start with the case's
    // message.
    EXPECT_EQ(log.lines().back().priority, 6);
    EXPECT_EQ(log.lines().back().tag, "_Q_tokenizer-:");
    EXPECT_EQ(log.lines().back().text.compare(0, c.message.size(), c.message), 0) << log.lines().back().text;
    // Only the missing vocabulary case also checks the load_vocab message on stderr.
    if (c.vocab_file == missing) {
      EXPECT_NE(err.find("load_vocab: failed to open '" + missing + "'\n"), std::string::npos) << err;
    }
  }
}

}  // namespace
