/*
 * Tests the whole tokenizer pipeline around the GPT-2 BPE model. It checks byte-level
 * pre-tokenization against golden ids, the split pre-tokenizer's modes and the system's split
 * pattern, and NFC normalization. It also covers added tokens and their flags, the RoBERTa
 * post-processor, truncation, and encoding without a model. gpt2Tokenizer builds a fresh tokenizer
 * for every call, so normalizers, added tokens, post-processors and truncation set in one test
 * never reach another. encode runs a single string through EncodePairStrings and returns only the
 * ids.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "fast_tokenizer/core/tokenizer.h"
#include "fast_tokenizer/normalizers/unicode.h"
#include "fast_tokenizer/postprocessors/roberta.h"
#include "fast_tokenizer/pretokenizers/byte_level.h"
#include "fast_tokenizer/pretokenizers/split.h"
#include "tests/platform/fast_tokenizer/gpt2_fixture.h"

namespace {

namespace ft = paddlenlp::fast_tokenizer;
using ft::core::AddedToken;
using ft::core::Encoding;
using ft::core::SplitMode;
using ft::pretokenizers::SplitPreTokenizer;

// The split pattern the byte-level tokenizer of this system passes (36 bytes).
const std::string kSplitPattern = " ?[^(\\\\s|[.,!?…。，、।۔،]]+";

// Special tokens are added only when asked for, so by default a post-processor leaves the ids
// unchanged.
std::vector<uint32_t> encode(const ft::core::Tokenizer& t, const std::string& text, bool add_special_tokens = false) {
  Encoding e;
  t.EncodePairStrings(text, &e, add_special_tokens);
  return e.GetIds();
}

std::vector<uint32_t> toIds(const nlohmann::json& ids) { return ids.get<std::vector<uint32_t>>(); }

// use_regex chooses whether the byte-level pre-tokenizer first splits text into words; false keeps
// the whole text as one piece.
ft::core::Tokenizer gpt2Tokenizer(bool use_regex) {
  ft::core::Tokenizer t;
  t.SetModel(fttest::gpt2Model());
  t.SetPreTokenizer(ft::pretokenizers::ByteLevelPreTokenizer(false, use_regex));
  return t;
}

// The pre-tokenizer rewrites the vector in place, starting here from a single piece holding the
// whole text.
std::vector<std::string> split(const SplitPreTokenizer& p, const std::string& text) {
  std::vector<std::string> pieces{text};
  p(&pieces);
  return pieces;
}

// Both golden sets must match exactly when the word-splitting regex is on.
TEST(Pipeline, MatchesGpt2Encoder) {
  const ft::core::Tokenizer t = gpt2Tokenizer(true);
  for (const char* set : {"single_spaced", "gpt2_split"}) {
    for (const auto& c : fttest::gpt2Golden(set)) {
      SCOPED_TRACE(c["text"].get<std::string>());
      EXPECT_EQ(encode(t, c["text"]), toIds(c["ids"]));
    }
  }
}

TEST(Pipeline, WholeTextPieceMatchesGpt2OnSingleSpacedText) {
  ft::core::Tokenizer t = gpt2Tokenizer(false);
  for (const auto& c : fttest::gpt2Golden("single_spaced")) {
    SCOPED_TRACE(c["text"].get<std::string>());
    EXPECT_EQ(encode(t, c["text"]), toIds(c["ids"]));
  }
  // Without the word split a run of spaces merges with the space before the next word.
  EXPECT_EQ(encode(t, "a  b"), (std::vector<uint32_t>{64, 220, 275}));
  // The word-splitting tokenizer gives the same ids for this double space.
  EXPECT_EQ(encode(gpt2Tokenizer(true), "a  b"), (std::vector<uint32_t>{64, 220, 275}));
  // The two newlines become a single token, 628.
  EXPECT_EQ(encode(t, "a\n\nb"), (std::vector<uint32_t>{64, 628, 65}));
}

// For "a-b--c" with delimiter "-", the mode decides where each match goes. It can be dropped, kept
// alone, stuck to the piece before or after, or kept alone with adjacent matches joined ("--").
// Inverted, the runs between matches act as the delimiters. So under MERGED_WITH_PREVIOUS, "b"
// joins the "-" before it, giving "-b".
TEST(Pipeline, SplitModes) {
  const struct {
    SplitMode mode;
    bool invert;
    std::vector<std::string> expected;
  } cases[] = {
      {SplitMode::REMOVED, false, {"a", "b", "c"}},
      {SplitMode::ISOLATED, false, {"a", "-", "b", "-", "-", "c"}},
      {SplitMode::MERGED_WITH_PREVIOUS, false, {"a-", "b--", "c"}},
      {SplitMode::MERGED_WITH_NEXT, false, {"a", "-b", "--c"}},
      {SplitMode::CONTIGUOUS, false, {"a", "-", "b", "--", "c"}},
      {SplitMode::REMOVED, true, {"-", "-", "-"}},
      {SplitMode::MERGED_WITH_PREVIOUS, true, {"a", "-b", "-", "-c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(split(SplitPreTokenizer("-", c.mode, c.invert), "a-b--c"), c.expected);
  }
  // An unbalanced "(" is not a valid pattern, and the constructor throws instead of building a
  // pre-tokenizer.
  EXPECT_THROW(SplitPreTokenizer("(", SplitMode::ISOLATED, false), std::invalid_argument);
}

TEST(Pipeline, SystemSplitPatternAsWritten) {
  ASSERT_EQ(kSplitPattern.size(), 36u);
  // Read as written, the class ends at its first ']', so a match needs a ']' after one character:
  // ordinary text stays one piece.
  const SplitPreTokenizer p(kSplitPattern, SplitMode::ISOLATED, false);
  EXPECT_EQ(split(p, "Hello, world! 你好。"), std::vector<std::string>{"Hello, world! 你好。"});
  EXPECT_EQ(split(p, "ab]] cd"), (std::vector<std::string>{"a", "b]]", " cd"}));
  // The space itself fills the one-character slot, so " ]" is cut off as a match.
  EXPECT_EQ(split(p, "x ]"), (std::vector<std::string>{"x", " ]"}));
}

TEST(Pipeline, NfcComposes) {
  const ft::normalizers::NFCNormalizer nfc;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"e\xCC\x81", "\xC3\xA9"},                      // e + U+0301 -> é
      {"A\xCC\x8A\xCC\xA3", "\xE1\xBA\xA0\xCC\x8A"},  // combining marks reorder canonically, then compose
      {"\xC3\xA9", "\xC3\xA9"},
      {"", ""},
      {"bad \xFF byte", "bad \xFF byte"},  // not UTF-8: left alone
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    nfc(&s);
    EXPECT_EQ(s, c.out);
  }
  // The sequence holds a pointer to nfc, which outlives it in this test. Decomposed and
  // precomposed forms must then encode identically.
  ft::normalizers::SequenceNormalizer seq({const_cast<ft::normalizers::NFCNormalizer*>(&nfc)});
  ft::core::Tokenizer t = gpt2Tokenizer(true);
  t.SetNormalizer(seq);
  EXPECT_EQ(encode(t, "cafe\xCC\x81"), encode(t, "caf\xC3\xA9"));
}

TEST(Pipeline, AddedTokens) {
  ft::core::Tokenizer t = gpt2Tokenizer(true);
  AddedToken normalized("<|x|>");
  AddedToken composed("\xC3\x85ngstr\xC3\xB6m");  // "Ångström", matched on normalized text
  // Six tokens go in, but the repeated "<|end|>" counts once, giving 5. "Hello" is already in the
  // vocabulary and keeps id 15496. The new ones take ids from 50257 in order: <|end|> 50257, <|x|>
  // 50258, the composed word 50259, and <|end|><|x|> 50260. That makes 50261 unknown.
  EXPECT_EQ(t.AddSpecialTokens({AddedToken("<|end|>", true), normalized, AddedToken("Hello", true),
                                AddedToken("<|end|>", true), composed, AddedToken("<|end|><|x|>", true)}),
            5u);
  uint32_t id = 0;
  ASSERT_TRUE(t.TokenToId("<|end|>", &id));
  EXPECT_EQ(id, 50257u);
  ASSERT_TRUE(t.TokenToId("Hello", &id));
  EXPECT_EQ(id, 15496u);
  std::string token;
  ASSERT_TRUE(t.IdToToken(50259, &token));
  EXPECT_EQ(token, "\xC3\x85ngstr\xC3\xB6m");
  EXPECT_FALSE(t.IdToToken(50261, &token));

  t.SetNormalizer(ft::normalizers::NFCNormalizer());
  const struct {
    std::string text;
    std::vector<uint32_t> expected;
  } cases[] = {
      {"a<|end|>b", {64, 50257, 65}},
      {"a<|end|><|x|>b", {64, 50260, 65}},  // longest token at the leftmost match
      {"<|x|><|x|>", {50258, 50258}},
      {"HelloHello", {15496, 15496}},
      {"A\xCC\x8Angstro\xCC\x88m!", {50259, 0}},  // decomposed input matches after NFC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(t, c.text), c.expected);
  }
}

TEST(Pipeline, AddedTokenStripAndWordFlags) {
  ft::core::Tokenizer t = gpt2Tokenizer(true);
  // As the cases below show, the fourth argument strips spaces on the token's left and the fifth
  // on its right. The third makes the token match only as a whole word, so "xab" encodes as if
  // "ab" were never added.
  t.AddSpecialTokens({AddedToken("<l>", true, false, true, false), AddedToken("<r>", true, false, false, true),
                      AddedToken("ab", true, true, false, false)});
  EXPECT_EQ(encode(t, "a  <l>b"), (std::vector<uint32_t>{64, 50257, 65}));
  EXPECT_EQ(encode(t, "a<r>  b"), (std::vector<uint32_t>{64, 50258, 65}));
  // "ab" is in the vocabulary, so it keeps id 397; cut out whole, it leaves the space before it alone.
  EXPECT_EQ(encode(t, "x ab y"), (std::vector<uint32_t>{87, 220, 397, 331}));
  EXPECT_EQ(encode(t, "xab"), encode(gpt2Tokenizer(true), "xab"));
}

// A single sequence gains two tokens: <s> in front and </s> at the end. A pair gains four, as <s>
// A </s> </s> B </s>. Passing false adds none.
TEST(Pipeline, RobertaPostProcessor) {
  const ft::postprocessors::RobertaPostProcessor p({"</s>", 2}, {"<s>", 0}, false, false);
  Encoding a, b;
  a.Append(10, "a");
  a.Append(11, "b");
  b.Append(20, "c");
  EXPECT_EQ(p.AddedTokensNum(false), 2u);
  EXPECT_EQ(p.AddedTokensNum(true), 4u);
  EXPECT_EQ(p.Process(a, nullptr, true).GetIds(), (std::vector<uint32_t>{0, 10, 11, 2}));
  EXPECT_EQ(p.Process(a, nullptr, true).GetTokens(), (std::vector<std::string>{"<s>", "a", "b", "</s>"}));
  EXPECT_EQ(p.Process(a, &b, true).GetIds(), (std::vector<uint32_t>{0, 10, 11, 2, 2, 20, 2}));
  EXPECT_EQ(p.Process(a, nullptr, false).GetIds(), (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(p.Process(a, &b, false).GetIds(), (std::vector<uint32_t>{10, 11, 20}));

  ft::core::Tokenizer t = gpt2Tokenizer(true);
  t.SetPostProcessor(p);
  EXPECT_EQ(encode(t, "Hello world", true), (std::vector<uint32_t>{0, 15496, 995, 2}));
  EXPECT_EQ(encode(t, "Hello world", false), (std::vector<uint32_t>{15496, 995}));
}

TEST(Pipeline, Truncation) {
  using ft::core::Direction;
  using ft::core::TruncStrategy;
  ft::core::Tokenizer t = gpt2Tokenizer(true);
  const std::string text = "one two three four";  // 4 tokens
  const std::vector<uint32_t> all = encode(t, text);
  ASSERT_EQ(all.size(), 4u);
  // With a limit of 3, RIGHT keeps the first three tokens and LEFT drops from the front.
  t.EnableTruncMethod(3, 0, Direction::RIGHT, TruncStrategy::LONGEST_FIRST);
  EXPECT_EQ(encode(t, text), std::vector<uint32_t>(all.begin(), all.begin() + 3));
  t.EnableTruncMethod(3, 0, Direction::LEFT, TruncStrategy::LONGEST_FIRST);
  EXPECT_EQ(encode(t, text), std::vector<uint32_t>(all.begin() + 1, all.end()));

  // Special tokens count against the limit.
  t.SetPostProcessor(ft::postprocessors::RobertaPostProcessor({"</s>", 2}, {"<s>", 0}));
  t.EnableTruncMethod(4, 0, Direction::RIGHT, TruncStrategy::LONGEST_FIRST);
  // A limit of 4 less the two special tokens leaves two text tokens.
  EXPECT_EQ(encode(t, text, true), (std::vector<uint32_t>{0, all[0], all[1], 2}));
  t.EnableTruncMethod(1, 0, Direction::RIGHT, TruncStrategy::LONGEST_FIRST);
  // A limit of 1 is below the two special tokens, so every text token goes and only <s> and </s>
  // remain.
  EXPECT_EQ(encode(t, text, true), (std::vector<uint32_t>{0, 2}));

  // A pair is cut from the longer side first.
  Encoding e;
  t.EnableTruncMethod(7, 0, Direction::RIGHT, TruncStrategy::LONGEST_FIRST);
  // A limit of 7 less four special tokens leaves 3. Text (4) plus " x" (1) is 5, so the longer
  // side is cut twice, to 2, and " x" keeps its id 2124.
  t.EncodePairStrings(std::make_pair(text, std::string(" x")), &e, true);
  EXPECT_EQ(e.GetIds(), (std::vector<uint32_t>{0, all[0], all[1], 2, 2, 2124, 2}));
  t.EnableTruncMethod(4, 0, Direction::RIGHT, TruncStrategy::ONLY_SECOND);
  // Without special tokens the limit of 4 leaves "one" whole and cuts only the second sequence
  // from 4 tokens to 3. The reused e is overwritten.
  t.EncodePairStrings(std::make_pair(std::string("one"), text), &e, false);
  EXPECT_EQ(e.GetIds(), (std::vector<uint32_t>{505, all[0], all[1], all[2]}));

  t.DisableTruncMethod();
  EXPECT_EQ(encode(t, text), all);
}

TEST(Pipeline, NeedsAModel) {
  ft::core::Tokenizer t;
  Encoding e;
  // Encoding with no model set throws logic_error.
  EXPECT_THROW(t.EncodePairStrings(std::string("x"), &e, false), std::logic_error);
}

}  // namespace
