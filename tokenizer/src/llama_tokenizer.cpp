#include "tokenizer/src/llama_tokenizer.h"

#include <re2/re2.h>

#include <algorithm>

#include "tokenizer/include/zelk_tokenizer.h"
#include "tokenizer/tokenizer_log.h"

namespace {

// Heap order: higher score first; on equal scores the smaller left index first. A type rather than a
// function pointer, so the heap operations inline it.
struct LowerPriority {
  bool operator()(const LlamaBigram& a, const LlamaBigram& b) const {
    return a.score < b.score || (a.score == b.score && a.left > b.left);
  }
};

size_t utf8_len(unsigned char lead) {
  static const size_t kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLen[lead >> 4];
}

// Each backslash followed by 'n' becomes a newline, left to right, in one pass from the first one
// (replacing them one by one would move the rest of the text each time).
void unescape_newlines(std::string& text) {
  size_t out = text.find("\\n");
  if (out == std::string::npos) return;
  for (size_t i = out; i < text.size(); ++i, ++out) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      text[out] = '\n';
      ++i;
    } else {
      text[out] = text[i];
    }
  }
  text.resize(out);
}

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Unanchored search from `pos`; false when nothing or only the empty string matches.
bool next_match(const re2::RE2& re, const std::string& text, size_t pos, size_t& start, size_t& end) {
  re2::StringPiece match;
  if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &match, 1) || match.empty()) return false;
  start = static_cast<size_t>(match.data() - text.data());
  end = start + match.size();
  return true;
}

void fill_slot(const LlamaVocab& vocab, const std::string& text, LlamaTokenizer::Slot& slot) {
  auto it = vocab.token_to_id.find(text);
  if (it == vocab.token_to_id.end()) return;
  slot.text = text;
  slot.id = it->second;
}

}  // namespace

LlamaTokenizer::LlamaTokenizer(const LlamaVocab& vocab, const std::vector<std::string>& special_tokens,
                               const std::string& unk, const std::string& bos, const std::string& eos,
                               const std::string& pad)
    : vocab_(&vocab), index_(vocab) {
  std::vector<std::string> tokens = special_tokens;
  tokens.insert(tokens.end(), {unk, pad, bos, eos});
  build_special_token_regex(tokens);
  fill_slot(vocab, unk, unk_);
  fill_slot(vocab, bos, bos_);
  fill_slot(vocab, eos, eos_);
  fill_slot(vocab, pad, pad_);
}

LlamaTokenizer::~LlamaTokenizer() = default;

void LlamaTokenizer::build_special_token_regex(const std::vector<std::string>& tokens) {
  std::string pattern;
  for (const std::string& token : tokens) {
    // An empty group would match everywhere and stop every search at once.
    if (token.empty()) continue;
    if (!pattern.empty()) pattern += '|';
    // Quote every metacharacter so a token only ever matches its own text.
    pattern += "(" + re2::RE2::QuoteMeta(token) + ")";
  }
  if (pattern.empty()) return;
  special_re_.reset(new re2::RE2(pattern));
  if (!special_re_->ok()) {
    ZELK_LOGE("special token pattern failed to compile: %s", special_re_->error().c_str());
    special_re_.reset();
  }
}

void LlamaTokenizer::find_special_token_spans(const std::string& text) {
  spans_.clear();
  if (!special_re_) return;
  size_t start = 0, end = 0;
  for (size_t pos = 0; next_match(*special_re_, text, pos, start, end); pos = end) spans_.emplace_back(start, end);
}

std::string LlamaTokenizer::segment_special_tokens(const std::string& text) const {
  if (!special_re_) return text;
  std::string out;
  bool matched = false;
  size_t start = 0, end = 0, prev_end = 0;
  for (size_t pos = 0; next_match(*special_re_, text, pos, start, end); pos = end) {
    if (start != 0) {
      std::string plain = text.substr(prev_end, start - prev_end);
      trim_trailing_whitespace(plain);
      out += ' ';
      out += plain;
    }
    out.append(text, start, end - start);
    prev_end = end;
    matched = true;
  }
  if (!matched) return text;
  // Text after the last special token is kept as it is, never dropped.
  out.append(text, prev_end, std::string::npos);
  return out;
}

void LlamaTokenizer::trim_trailing_whitespace(std::string& text) {
  size_t n = text.size();
  while (n > 0 && is_trailing_space(text[n - 1])) --n;
  text.resize(n);
}

void LlamaTokenizer::try_add_bigram(int left, int right) {
  if (left == -1 || right == -1) return;
  // Neighbouring symbols are adjacent in the text, so the merged text starts at the left one.
  const size_t size = symbols_[left].n + symbols_[right].n;
  const int id = index_.find(symbols_[left].text, size);
  if (id < 0 || static_cast<size_t>(id) >= vocab_->id_to_token.size()) return;
  queue_.push_back({left, right, vocab_->id_to_token[id].score, size, id});
  std::push_heap(queue_.begin(), queue_.end(), LowerPriority());
}

void LlamaTokenizer::merge_symbols(std::vector<int>& out) {
  if (symbols_.empty()) return;
  queue_.clear();
  for (int i = 1; i < static_cast<int>(symbols_.size()); ++i) try_add_bigram(i - 1, i);

  while (!queue_.empty()) {
    std::pop_heap(queue_.begin(), queue_.end(), LowerPriority());
    const LlamaBigram bigram = queue_.back();
    queue_.pop_back();
    LlamaSymbol& left = symbols_[bigram.left];
    LlamaSymbol& right = symbols_[bigram.right];
    if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) continue;
    left.n = bigram.size;
    left.id = bigram.id;
    right.n = 0;
    left.next = right.next;
    if (right.next != -1) symbols_[right.next].prev = bigram.left;
    try_add_bigram(left.prev, bigram.left);
    try_add_bigram(bigram.left, left.next);
  }

  for (int i = 0; i != -1; i = symbols_[i].next) {
    const LlamaSymbol& symbol = symbols_[i];
    if (symbol.id >= 0) {
      out.push_back(symbol.id);
      continue;
    }
    for (size_t b = 0; b < symbol.n; ++b) {
      const int byte_id = index_.find(symbol.text + b, 1);
      // A byte the vocabulary lacks gets the unknown token rather than vanishing.
      out.push_back(byte_id >= 0 ? byte_id : unk_.id);
    }
  }
  symbols_.clear();
}

void LlamaTokenizer::tokenize(const std::string& text, std::vector<int>& out, int flags) {
  work_ = text;

  if (flags & UNESCAPE_NEWLINES) unescape_newlines(work_);
  if (flags & TRIM_TRAILING_SPACE) trim_trailing_whitespace(work_);
  if (flags & SEGMENT_SPECIAL_TOKENS) work_ = segment_special_tokens(work_);

  find_special_token_spans(work_);
  symbols_.clear();
  auto span = spans_.begin();
  for (size_t offset = 0; offset < work_.size();) {
    while (span != spans_.end() && span->first < offset) ++span;
    size_t n = 0;
    if (span != spans_.end() && span->first == offset) {
      n = span->second - span->first;
    } else {
      n = std::min(utf8_len(static_cast<unsigned char>(work_[offset])), work_.size() - offset);
    }
    // No vocabulary text spans a byte pair found in none of them, so no merge ever crosses such a
    // boundary: the symbols before it are merged on their own, which keeps the heap small.
    if (!symbols_.empty() && !index_.joins(static_cast<unsigned char>(work_[offset - 1]),
                                           static_cast<unsigned char>(work_[offset]))) {
      merge_symbols(out);
    }
    const int index = static_cast<int>(symbols_.size());
    if (index > 0) symbols_.back().next = index;
    symbols_.push_back({index - 1, -1, work_.data() + offset, n, index_.find(work_.data() + offset, n)});
    offset += n;
  }
  merge_symbols(out);
}
