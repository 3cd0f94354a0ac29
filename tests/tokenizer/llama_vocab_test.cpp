/*
 * Loads vocabulary files written by the vocab_files helpers through LlamaVocab::load, checking
 * three outcomes. A good file fills id_to_token in file order and token_to_id by text, logging a
 * fixed sequence of lines. A missing file prints to stdout and logs. A corrupt file fails with
 * both containers left empty. LogCapture records the log lines written while it is alive, so each
 * test creates it before loading.
 */
#include "tokenizer/src/llama_vocab.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/vocab_files.h"

namespace {

using zelktest::llamaVocabBytes;

TEST(LlamaVocab, LoadsEntriesInIdOrder) {
  // A repeated text keeps its later id in the map; the id list keeps both. A zero-length entry is valid.
  const std::string path = zelktest::writeLlamaVocab("good.bin", {{"a", -1.5f}, {"", 0.0f}, {"bc", 2.0f}, {"a", 3.0f}});
  nolktest::LogCapture log;
  LlamaVocab vocab;
  ASSERT_TRUE(LlamaVocab::load(path, vocab));
  ASSERT_EQ(vocab.id_to_token.size(), 4u);
  EXPECT_EQ(vocab.id_to_token[0].text, "a");
  EXPECT_EQ(vocab.id_to_token[0].score, -1.5f);
  EXPECT_EQ(vocab.id_to_token[1].text, "");
  EXPECT_EQ(vocab.id_to_token[2].score, 2.0f);
  EXPECT_EQ(vocab.token_to_id.at("a"), 3);
  EXPECT_EQ(vocab.token_to_id.at(""), 1);
  EXPECT_EQ(vocab.token_to_id.at("bc"), 2);

  // Every line a successful load writes carries tag VOCAB and priority 3. Some texts end in a
  // newline and others do not, and the expected list keeps each as written.
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.tag, "VOCAB");
    EXPECT_EQ(line.priority, 3);
    texts.push_back(line.text);
  }
  const std::vector<std::string> expected = {"load: loading model from '" + path + "' - please wait ...\n",
                                             "Found vocab file",
                                             "verify magic",
                                             "load hparams",
                                             "n_vocab: 4.\n",
                                             "load vocabs",
                                             "Resizing 4 number of vocabs.\n",
                                             "Loading 4 number of vocabs.\n"};
  EXPECT_EQ(texts, expected);
}

TEST(LlamaVocab, MissingFileFails) {
  const std::string path = nolktest::scratchDir() + "/absent.bin";
  nolktest::LogCapture log;
  testing::internal::CaptureStdout();
  LlamaVocab vocab;
  EXPECT_FALSE(LlamaVocab::load(path, vocab));
  // The same message reaches stdout with a trailing newline and the log without one.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot find vocab file: " + path + "\n");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().priority, 6);
  EXPECT_EQ(log.lines().back().text, "Cannot find vocab file: " + path);
}

TEST(LlamaVocab, RejectsCorruptFiles) {
  const std::string good = llamaVocabBytes({{"ab", 1.0f}, {"c", 2.0f}});
  std::string huge_len = good;
  const uint32_t big = 0x7fffffff;
  // Offset 36 is the first entry's length field, per the inline comment. A length of 0x7fffffff
  // runs far past the end of this short file.
  std::memcpy(&huge_len[36], &big, 4);  // first entry's length
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"short header", good.substr(0, 20)},
      {"negative count", llamaVocabBytes({{"ab", 1.0f}}, -1 - 0x7fffffff)},
      {"count beyond the file", llamaVocabBytes({{"ab", 1.0f}}, 0x10000000)},
      {"count one more than entries", llamaVocabBytes({{"ab", 1.0f}, {"c", 2.0f}}, 3)},
      {"length past the end", huge_len},
      {"text cut short", good.substr(0, 36 + 4 + 1)},
      {"score cut short", good.substr(0, good.size() - 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = nolktest::writeScratchFile("corrupt.bin", c.bytes);
    nolktest::LogCapture log;
    LlamaVocab vocab;
    EXPECT_FALSE(LlamaVocab::load(path, vocab));
    // Nothing read before the corruption was found may remain in either container.
    EXPECT_TRUE(vocab.id_to_token.empty());
    EXPECT_TRUE(vocab.token_to_id.empty());
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().priority, 6);
    EXPECT_EQ(log.lines().back().text, "Corrupt vocab file: " + path);
  }
}

}  // namespace
