// The exported API on the llama path (type != 0).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/tokenizer_params.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

using zelktest::backendLlamaParams;

// A handle on the committed test model's vocabulary, opened as the backends open it.
class LlamaApi : public testing::Test {
 protected:
  // Opens type 1, the llama path, on the committed test vocabulary; if init fails the ASSERT ends
  // the test and handle_ stays null for TearDown.
  void SetUp() override {
    ASSERT_EQ(
        tokenizer_init(&handle_, 1, backendLlamaParams(nolktest::sourcePath("tests/tokenizer/data/llama_test.bin"))),
        0);
  }
  // Runs even after a failed SetUp, since releasing a null handle leaves it null (see
  // TextsStopAtZeroBytesAndDefaultsApply).
  void TearDown() override { tokenizer_release(&handle_); }
  void* handle_ = nullptr;
};

TEST_F(LlamaApi, MatchesSentencePieceIds) {
  std::ifstream in(nolktest::sourcePath("tests/tokenizer/data/llama_golden.json"));
  const nlohmann::json cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 30u);
  // The same handle tokenizes every case twice, so results must not depend on what earlier calls
  // left behind.
  for (int round = 0; round < 2; ++round) {  // scratch state reused by a second pass
    for (const auto& c : cases) {
      const std::string text = c["text"];
      SCOPED_TRACE(text);
      std::vector<int> expected = c["ids"];
      EXPECT_EQ(tokenize(handle_, text, false, static_cast<Prompt_Handing>(0)), expected);
      // Adding bos only prefixes id 1, the bos id that TokenTextsAndGetters reads from the test
      // model.
      expected.insert(expected.begin(), 1);
      EXPECT_EQ(tokenize(handle_, text, true, static_cast<Prompt_Handing>(0)), expected);
    }
  }
}

TEST_F(LlamaApi, EmptyResultsAndBos) {
  // 7 sets every prompt flag bit that llama_tokenizer_test exercises (1, 2 and 4).
  const auto all = static_cast<Prompt_Handing>(7);
  // Empty input gives no ids at all, not even bos, while a lone space is trimmed away yet still
  // gets bos 1.
  EXPECT_TRUE(tokenize(handle_, "", true, all).empty());
  EXPECT_EQ(tokenize(handle_, " ", true, all), std::vector<int>{1});
  // The escaped backslash-n becomes a newline, and trimming then removes the whole text, so
  // without bos nothing is left.
  EXPECT_EQ(tokenize(handle_, " \\n\t", false, all), std::vector<int>{});
}

TEST_F(LlamaApi, TokenTextsAndGetters) {
  const int n = vocab_size(handle_);
  EXPECT_EQ(n, 1400);
  std::string text = "stale";
  // -1, n and n + 5 all lie outside 0..n-1; each lookup replaces the stale text with the empty
  // string.
  for (int id : {-1, n, n + 5}) {
    token_to_str(handle_, id, text);
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(vocab_size(handle_), n);
  token_to_str(handle_, 4, text);
  EXPECT_EQ(text, "[|Human|]:");
  text = "kept";
  // On the llama path id_to_token writes nothing, so the output keeps its old value.
  id_to_token(handle_, 4, text);
  EXPECT_EQ(text, "kept");

  EXPECT_EQ(get_unk_token(handle_), "<unk>");
  EXPECT_EQ(get_bos_token(handle_), "<s>");
  EXPECT_EQ(get_eos_token(handle_), "</s>");
  EXPECT_EQ(get_pad_token(handle_), "<pad>");
  // The test model's four slot tokens sit at ids 0 to 3, in unk, bos, eos, pad order.
  EXPECT_EQ(std::vector<int>({get_unk_token_id(handle_), get_bos_token_id(handle_), get_eos_token_id(handle_),
                              get_pad_token_id(handle_)}),
            std::vector<int>({0, 1, 2, 3}));
}

TEST(LlamaApiFile, TextsStopAtZeroBytesAndDefaultsApply) {
  // Texts end at their first zero byte, so "a\0b" reads as "a". None of the slot texts is in this
  // vocabulary, so each text is empty and the ids fall back to defaults (bos 1, pad 3).
  const std::string path = zelktest::writeLlamaVocab("zeros.bin", {{"", 0}, {std::string("a\0b", 3), 0}, {"x", 0}});
  void* handle = nullptr;
  // Type 7 takes the llama path, as any nonzero type does.
  ASSERT_EQ(tokenizer_init(&handle, 7, backendLlamaParams(path)), 0);
  std::string text = "stale";
  token_to_str(handle, 0, text);
  EXPECT_EQ(text, "");
  token_to_str(handle, 1, text);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(get_bos_token(handle), "");
  EXPECT_EQ(get_bos_token_id(handle), 1);
  EXPECT_EQ(get_pad_token_id(handle), 3);
  tokenizer_release(&handle);
  EXPECT_EQ(handle, nullptr);
  // Releasing an already released handle is allowed and keeps it null.
  tokenizer_release(&handle);
  EXPECT_EQ(handle, nullptr);
}

// Covers a missing file, a directory and a file cut to 40 bytes. Each init returns -1, writes
// nothing to the handle, and ends with one logged line.
TEST(LlamaApiFile, InitFailuresLeaveThePointer) {
  const std::string missing = nolktest::scratchDir() + "/missing.bin";
  const struct {
    int type;
    std::string vocab_file;
    const char* message;
  } cases[] = {
      {1, missing, "llama vocab load failed."},
      {1, nolktest::scratchDir(), "llama vocab load failed."},
      {1, nolktest::writeScratchFile("cut.bin", zelktest::llamaVocabBytes({{"abc", 0}}).substr(0, 40)),
       "llama vocab load failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vocab_file);
    nolktest::LogCapture log;
    // The sentinel is only compared, never dereferenced, and shows whether a failed init wrote to
    // the handle.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* handle = sentinel;
    EXPECT_EQ(tokenizer_init(&handle, c.type, backendLlamaParams(c.vocab_file)), -1);
    EXPECT_EQ(handle, sentinel);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().tag, "_Q_tokenizer-:");
    EXPECT_EQ(log.lines().back().priority, 6);
    EXPECT_EQ(log.lines().back().text, c.message);
  }
  void** no_pointer = nullptr;
  // A null pointer to the handle must be accepted without touching memory.
  tokenizer_release(no_pointer);
}

}  // namespace
