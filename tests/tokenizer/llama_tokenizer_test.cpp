#include "tokenizer/src/llama_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

using zelktest::byteVocab;
using zelktest::VocabEntries;

const std::vector<std::string> kRoleTags = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};

LlamaVocab makeVocab(const VocabEntries& entries) {
  LlamaVocab vocab;
  for (const auto& e : entries) {
    vocab.token_to_id[e.first] = static_cast<int>(vocab.id_to_token.size());
    vocab.id_to_token.push_back({e.first, e.second});
  }
  return vocab;
}

int idOf(const LlamaVocab& vocab, const std::string& text) { return vocab.token_to_id.at(text); }

// Ids of `pieces` in a vocabulary without merges: a listed special token is one id, anything else one id per byte.
std::vector<int> pieceIds(const LlamaVocab& vocab, const std::vector<std::string>& pieces,
                          const std::vector<std::string>& specials) {
  std::vector<int> ids;
  for (const std::string& p : pieces) {
    if (std::find(specials.begin(), specials.end(), p) != specials.end()) {
      ids.push_back(idOf(vocab, p));
      continue;
    }
    for (char c : p) ids.push_back(idOf(vocab, std::string(1, c)));
  }
  return ids;
}

std::vector<int> run(LlamaTokenizer& tokenizer, const std::string& text, int flags) {
  std::vector<int> ids;
  tokenizer.tokenize(text, ids, flags);
  return ids;
}

TEST(LlamaTokenizer, PreparesPromptsUnderFlags) {
  VocabEntries extra;
  for (const auto& t : kRoleTags) extra.emplace_back(t, 0.0f);
  const LlamaVocab vocab = makeVocab(byteVocab(extra));
  LlamaTokenizer tokenizer(vocab, kRoleTags, "<unk>", "<s>", "</s>", "<pad>");
  const struct {
    int flags;
    std::string text;
    std::vector<std::string> pieces;  // the prepared text, role tags as their own pieces
  } cases[] = {
      {7, "[|Human|]:hello  [|AI|]:", {"[|Human|]:", " hello", "[|AI|]:"}},
      {1, "[|Human|]:x[SEH][SEA]", {"[|Human|]:", " x", "[SEH]", " ", "[SEA]"}},
      {1, "hi[|AI|]:", {" hi", "[|AI|]:"}},
      {1, "plain  text \n", {"plain  text \n"}},
      // Text after the last tag is kept unchanged.
      {1, "[|Human|]:hi[|AI|]:tail  ", {"[|Human|]:", " hi", "[|AI|]:", "tail  "}},
      {0, "[|Human|]:hi  [|AI|]:", {"[|Human|]:", "hi  ", "[|AI|]:"}},
      {2, "a\\nb", {"a\nb"}},
      {2, "a\\", {"a\\"}},
      {2, "\\\\n\\n", {"\\\n\n"}},
      {4, "x \t\r\n \n", {"x"}},
      {4, "x\v", {"x\v"}},
      {4, "x\f ", {"x\f"}},
      {4, "\xC3\xA0 ", {"\xC3\xA0"}},
      {6, "a\\n", {"a"}},
      {7, " ", {}},
      {7, "[|SYSTEM|]:rules\\n \n[|Human|]:q\\n[|AI|]:", {"[|SYSTEM|]:", " rules", "[|Human|]:", " q", "[|AI|]:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run(tokenizer, c.text, c.flags), pieceIds(vocab, c.pieces, kRoleTags));
  }
}

TEST(LlamaTokenizer, MergesByScore) {
  const struct {
    const char* name;
    VocabEntries vocab;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"equal scores: smaller left index first",
       {{"a", 0}, {"b", 0}, {"c", 0}, {"ab", 1}, {"bc", 1}},
       "abc",
       {"ab", "c"}},
      {"higher score first", {{"a", 0}, {"b", 0}, {"c", 0}, {"ab", 1}, {"bc", 2}}, "abc", {"a", "bc"}},
      {"merged pieces merge again",
       {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"ab", 1}, {"cd", 1}, {"abcd", 0.5f}},
       "abcd",
       {"abcd"}},
      {"stale pairs are skipped", {{"a", 0}, {"aa", 1}}, "aaaaa", {"aa", "aa", "a"}},
      {"negative scores still merge", {{"x", 0}, {"y", 0}, {"xy", -7}}, "xyx", {"xy", "x"}},
      {"multi-byte characters merge whole",
       {{"\xC3\xA9", 0}, {"t", 0}, {"\xC3\xA9t", 3}},
       "t\xC3\xA9t",
       {"t", "\xC3\xA9t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LlamaVocab vocab = makeVocab(c.vocab);
    LlamaTokenizer tokenizer(vocab, {}, "", "", "", "");
    std::vector<int> expected;
    for (const auto& t : c.expected) expected.push_back(idOf(vocab, t));
    EXPECT_EQ(run(tokenizer, c.text, 0), expected);
  }
}

// Reference: merge the best neighbouring pair (highest score, leftmost on ties) over the whole text until
// none is in the vocabulary, then byte fallback.
std::vector<int> plainMergeIds(const LlamaVocab& vocab, std::vector<std::string> symbols) {
  for (;;) {
    size_t best = symbols.size();
    float best_score = 0;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = vocab.token_to_id.find(symbols[i] + symbols[i + 1]);
      if (it == vocab.token_to_id.end()) continue;
      const float score = vocab.id_to_token[it->second].score;
      if (best == symbols.size() || score > best_score) best = i, best_score = score;
    }
    if (best == symbols.size()) break;
    symbols[best] += symbols[best + 1];
    symbols.erase(symbols.begin() + best + 1);
  }
  std::vector<int> ids;
  for (const std::string& s : symbols) {
    auto it = vocab.token_to_id.find(s);
    if (it != vocab.token_to_id.end()) {
      ids.push_back(it->second);
      continue;
    }
    for (char c : s) ids.push_back(idOf(vocab, std::string(1, c)));
  }
  return ids;
}

TEST(LlamaTokenizer, MatchesPlainMergeOnRandomText) {
  // Few scores, so ties are common; pieces drawn from texts of the same characters, so some neighbours
  // can merge and others never can (the tokenizer merges the stretches between those on their own).
  const std::vector<std::string> chars = {"a", "b", "c", " ", "\n", "\xC3\xA9", "\xE4\xBD\xA0", "\xF0\x9F\x99\x82"};
  std::mt19937 rng(63);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto randomChars = [&](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(chars[pick(chars.size())]);
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    VocabEntries extra;
    if (round % 2) extra.emplace_back("\xC3\xA9", 0.0f);  // a whole character of its own, or bytes only
    for (int t = 0; t < 24; ++t) {
      std::string piece;
      for (const std::string& c : randomChars(2 + pick(4))) piece += c;
      extra.emplace_back(piece, static_cast<float>(pick(4)));
    }
    const LlamaVocab vocab = makeVocab(byteVocab(extra));
    LlamaTokenizer tokenizer(vocab, {}, "", "", "", "");
    const std::vector<std::string> symbols = randomChars(60);
    std::string text;
    for (const std::string& c : symbols) text += c;
    SCOPED_TRACE(text);
    EXPECT_EQ(run(tokenizer, text, 0), plainMergeIds(vocab, symbols));
  }
}

TEST(LlamaTokenizer, FallsBackToBytes) {
  const LlamaVocab vocab = makeVocab(byteVocab({{"<unk>", 0}, {"[SEH]", 0}, {"[S", 9}}));
  LlamaTokenizer tokenizer(vocab, {"[SEH]"}, "<unk>", "<s>", "</s>", "<pad>");
  const int seh = idOf(vocab, "[SEH]");
  // A character missing from the vocabulary gives one id per byte.
  EXPECT_EQ(run(tokenizer, "\xC3\xA9", 0), (std::vector<int>{0xC3, 0xA9}));
  // A UTF-8 lead byte right before a tag swallows its first byte, so the tag is plain text.
  EXPECT_EQ(run(tokenizer, "a[SEH]", 0), (std::vector<int>{'a', seh}));
  EXPECT_EQ(run(tokenizer, "\xC3[SEH]", 0), (std::vector<int>{0xC3, '[', 'S', 'E', 'H', ']'}));

  // A byte without an entry of its own gives the unknown token.
  const LlamaVocab small = makeVocab({{"x", 0}, {"<unk>", 0}, {"yy", 0}});
  LlamaTokenizer unk_tokenizer(small, {}, "<unk>", "", "", "");
  EXPECT_EQ(run(unk_tokenizer, "xyyzx", 0), (std::vector<int>{0, 2, 1, 0}));
  LlamaTokenizer default_unk(small, {}, "", "", "", "");
  EXPECT_EQ(run(default_unk, "z", 0), (std::vector<int>{0}));
}

TEST(LlamaTokenizer, SpecialTokenAbsentFromVocabularyStaysOneSymbol) {
  // "[S" scores highest but cannot form inside the tag; only an entry covering the tag and a neighbour merges.
  const LlamaVocab vocab = makeVocab(byteVocab({{"[S", 9}, {"[SEA]x", 1}}));
  LlamaTokenizer tokenizer(vocab, {"[SEH]", "[SEA]"}, "", "", "", "");
  EXPECT_EQ(run(tokenizer, "[SEH]", 0), (std::vector<int>{'[', 'S', 'E', 'H', ']'}));
  EXPECT_EQ(run(tokenizer, "[SEA]x", 0), (std::vector<int>{idOf(vocab, "[SEA]x")}));
  EXPECT_EQ(run(tokenizer, "[S", 0), (std::vector<int>{idOf(vocab, "[S")}));
}

TEST(LlamaTokenizer, SpecialTokensMatchOnlyTheirOwnText) {
  // Metacharacters are literal, and an empty token does not disable matching.
  const LlamaVocab vocab = makeVocab(byteVocab({{"<|a.b|>", 0}, {"(x+)?", 0}}));
  const std::vector<std::string> specials = {"", "<|a.b|>", "(x+)?"};
  LlamaTokenizer tokenizer(vocab, specials, "", "", "", "");
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"q<|a.b|>", {" q", "<|a.b|>"}},
      {"q<|aXb|>", {"q<|aXb|>"}},
      {"xx(x+)?", {" xx", "(x+)?"}},
      {"xx", {"xx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run(tokenizer, c.text, 1), pieceIds(vocab, c.pieces, specials));
  }
}

TEST(LlamaTokenizer, SlotsTakeVocabularyIdsOrDefaults) {
  const LlamaVocab vocab = makeVocab({{"<pad>", 0}, {"x", 0}, {"</s>", 0}, {"<s>", 0}});
  LlamaTokenizer tokenizer(vocab, {}, "<unk>", "<s>", "</s>", "<pad>");
  EXPECT_EQ(tokenizer.unk().text, "");
  EXPECT_EQ(tokenizer.unk().id, 0);
  EXPECT_EQ(tokenizer.bos().text, "<s>");
  EXPECT_EQ(tokenizer.bos().id, 3);
  EXPECT_EQ(tokenizer.eos().id, 2);
  EXPECT_EQ(tokenizer.pad().id, 0);
  LlamaTokenizer unset(vocab, {}, "a", "b", "c", "d");
  EXPECT_EQ(std::vector<int>({unset.unk().id, unset.bos().id, unset.eos().id, unset.pad().id}),
            std::vector<int>({0, 1, 2, 3}));
  // The slot texts are special tokens too.
  EXPECT_EQ(run(tokenizer, "x</s>", 0), (std::vector<int>{1, 2}));
}

}  // namespace
