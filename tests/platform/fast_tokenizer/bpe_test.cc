/*
 * Tests the BPE model in several ways: loading the GPT-2 fixture and looking tokens up in both
 * directions, the order of merges on small hand-built vocabularies, handling of unknown
 * characters, the subword prefix and word suffix, and refusal of malformed files or inconsistent
 * merges. Every model is built with the same eight-argument constructor, varying only the argument
 * under test. The ids helper flattens Tokenize output to plain id vectors so that cases compare
 * directly.
 */
#include "fast_tokenizer/models/bpe.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/platform/fast_tokenizer/gpt2_fixture.h"
#include "tests/support/test_paths.h"

namespace {

namespace ft = paddlenlp::fast_tokenizer;
using ft::models::BPE;

// Keeps only each token's id, in order, dropping everything else Tokenize returns.
std::vector<uint32_t> ids(const BPE& model, const std::string& piece) {
  std::vector<uint32_t> out;
  for (const auto& t : model.Tokenize(piece)) out.push_back(t.id);
  return out;
}

// The fixture has 50257 vocabulary entries and 50000 merges. Ids run 0 to 50256, so 50257 is one
// past the end and IdToToken refuses it.
TEST(Bpe, LoadsGpt2Files) {
  const auto& f = fttest::gpt2();
  EXPECT_EQ(f.vocab.size(), 50257u);
  ASSERT_EQ(f.merges.size(), 50000u);
  EXPECT_EQ(f.merges[0], std::make_pair(std::string("\xC4\xA0"), std::string("t")));
  EXPECT_EQ(f.vocab.at("Hello"), 15496u);

  const BPE model = fttest::gpt2Model();
  EXPECT_EQ(model.GetVocabSize(), 50257u);
  std::string token;
  ASSERT_TRUE(model.IdToToken(995, &token));
  EXPECT_EQ(token, "\xC4\xA0world");  // "Ġworld"
  uint32_t id = 0;
  ASSERT_TRUE(model.TokenToId("\xC4\xA0world", &id));
  EXPECT_EQ(id, 995u);
  EXPECT_FALSE(model.IdToToken(50257, &token));
  EXPECT_FALSE(model.TokenToId("no such token", &id));
  // A piece is merged in rank order to whole tokens; repeated calls give the cached result.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ids(model, "\xC4\xA0world"), std::vector<uint32_t>{995});
}

// Merge ranks are the order of the merges list. With merges (b,c) then (a,b), the piece a b c
// first merges b,c at rank 0, giving a and bc, ids 0 and 4; (a,bc) has no merge, so it stops
// there. With only (a,a), the piece aaa has two equal pairs; the leftmost merges first, giving aa
// and a, ids 6 and 0.
TEST(Bpe, MergesByRankLeftmostFirst) {
  const BPE::Vocab vocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"abc", 5}, {"aa", 6}};
  const struct {
    const char* name;
    BPE::Merges merges;
    std::string piece;
    std::vector<uint32_t> expected;
  } cases[] = {
      {"lower rank first", {{"b", "c"}, {"a", "b"}}, "abc", {0, 4}},
      {"merged tokens merge again", {{"a", "b"}, {"ab", "c"}}, "abc", {5}},
      {"leftmost on equal pairs", {{"a", "a"}}, "aaa", {6, 0}},
      {"no merges", {}, "cab", {2, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BPE model(vocab, c.merges, 0, {}, {""}, {""}, {""}, false);
    EXPECT_EQ(ids(model, c.piece), c.expected);
  }
}

// With an unknown token, each unknown character becomes id 1. Setting the last constructor flag
// joins the run "xy" into one id 1.
TEST(Bpe, UnknownCharacters) {
  const BPE::Vocab vocab = {{"a", 0}, {"<unk>", 1}, {"b", 2}};
  EXPECT_EQ(ids(BPE(vocab, {}, 0, {}, {"<unk>"}, {""}, {""}, false), "axyb"), (std::vector<uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(ids(BPE(vocab, {}, 0, {}, {"<unk>"}, {""}, {""}, true), "axyb"), (std::vector<uint32_t>{0, 1, 2}));
  // Without an unknown token the character is dropped.
  EXPECT_EQ(ids(BPE(vocab, {}, 0, {}, {""}, {""}, {""}, false), "axyb"), (std::vector<uint32_t>{0, 2}));
}

// With prefix "##", every character after a word's first is looked up with "##", so abc is a ##b
// ##c. The merge (a,##b) gives ab (id 3) and leaves ##c (id 2). With suffix "</w>", the last
// character carries it, so ab is a b</w>, merged into ab</w> (id 2).
TEST(Bpe, SubwordPrefixAndWordSuffix) {
  const BPE::Vocab prefixed = {{"a", 0}, {"##b", 1}, {"##c", 2}, {"ab", 3}, {"##bc", 4}};
  const BPE with_prefix(prefixed, {{"a", "##b"}}, 0, {}, {""}, {"##"}, {""}, false);
  EXPECT_EQ(ids(with_prefix, "abc"), (std::vector<uint32_t>{3, 2}));
  const BPE::Vocab suffixed = {{"a", 0}, {"b</w>", 1}, {"ab</w>", 2}};
  const BPE with_suffix(suffixed, {{"a", "b</w>"}}, 0, {}, {""}, {""}, {"</w>"}, false);
  EXPECT_EQ(ids(with_suffix, "ab"), (std::vector<uint32_t>{2}));
}

// Each malformed vocabulary or merges file must make the loader throw runtime_error, whether the
// problem is a missing file, bad JSON, an id that is not a 32-bit unsigned number, or a merge line
// that does not split into exactly two non-empty parts.
TEST(Bpe, RejectsBadFiles) {
  const std::string vocab = nolktest::writeScratchFile("v.json", R"({"a": 0, "b": 1, "ab": 2})");
  const std::string merges = nolktest::writeScratchFile("m.txt", "#version: 0.2\na b\n");
  const std::string missing = nolktest::scratchDir() + "/missing";
  const struct {
    const char* name;
    std::string vocab;
    std::string merges;
  } cases[] = {
      {"missing vocab", missing, merges},
      {"missing merges", vocab, missing},
      {"truncated JSON", nolktest::writeScratchFile("t.json", R"({"a": 0, "b")"), merges},
      {"JSON array", nolktest::writeScratchFile("arr.json", "[1, 2]"), merges},
      {"negative id", nolktest::writeScratchFile("neg.json", R"({"a": -1})"), merges},
      {"id beyond 32 bits", nolktest::writeScratchFile("big.json", R"({"a": 4294967296})"), merges},
      {"text id", nolktest::writeScratchFile("str.json", R"({"a": "0"})"), merges},
      {"merge without space", vocab, nolktest::writeScratchFile("m1.txt", "#version: 0.2\nab\n")},
      {"merge with three parts", vocab, nolktest::writeScratchFile("m2.txt", "a b c\n")},
      {"merge with an empty part", vocab, nolktest::writeScratchFile("m3.txt", "a \n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BPE::Vocab v;
    BPE::Merges m;
    EXPECT_THROW(BPE::GetVocabAndMergesFromFile(c.vocab, c.merges, &v, &m), std::runtime_error);
  }
  BPE::Vocab v;
  BPE::Merges m;
  // The valid pair loads. The "#version" header line is skipped, so the only merge is a,b.
  BPE::GetVocabAndMergesFromFile(vocab, merges, &v, &m);
  EXPECT_EQ(m, (BPE::Merges{{"a", "b"}}));
  // A merge whose parts or result the vocabulary lacks, and dropout, are refused.
  EXPECT_THROW(BPE(v, {{"a", "c"}}, 0, {}, {""}, {""}, {""}, false), std::invalid_argument);
  // Both parts exist here, but their joined result "ba" is not in the vocabulary.
  EXPECT_THROW(BPE(v, {{"b", "a"}}, 0, {}, {""}, {""}, {""}, false), std::invalid_argument);
  EXPECT_THROW(BPE(v, {}, 0, {0.1f}, {""}, {""}, {""}, false), std::invalid_argument);
}

}  // namespace
