/*
 * Implements the pre-tokenizers. SplitPreTokenizer cuts each piece at regex matches and regroups
 * matches and gaps by a split mode; ByteLevelPreTokenizer optionally splits words as GPT-2 does
 * and then rewrites every byte as a printable character; SequencePreTokenizer runs its copies of
 * others in turn over the same piece list. Each operator() builds a new list and swaps it in.
 */
#include <re2/re2.h>

#include <array>
#include <stdexcept>

#include "fast_tokenizer/pretokenizers/byte_level.h"
#include "fast_tokenizer/pretokenizers/pretokenizer.h"
#include "fast_tokenizer/pretokenizers/split.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace pretokenizers {
namespace {

// A byte range of the text; delimiter marks a match rather than a gap.
struct Span {
  size_t start;
  size_t end;
  bool delimiter;
};

// Cuts `text` into the matches of `re` and the gaps between them; empty matches are skipped.
std::vector<Span> match_spans(const re2::RE2& re, const std::string& text) {
  std::vector<Span> spans;
  size_t gap_start = 0;
  re2::StringPiece m;
  for (size_t pos = 0; pos < text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &m, 1);) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    if (m.empty()) {
      // An empty match moves the search one byte on, so the loop ends, and produces no span.
      pos = start + 1;
      continue;
    }
    if (start > gap_start) spans.push_back({gap_start, start, false});
    spans.push_back({start, start + m.size(), true});
    pos = gap_start = start + m.size();
  }
  if (gap_start < text.size()) spans.push_back({gap_start, text.size(), false});
  return spans;
}

// For pattern "-" on "a-b": REMOVED gives [a, b], ISOLATED [a, -, b], MERGED_WITH_PREVIOUS [a-,
// b], MERGED_WITH_NEXT [a, -b]; CONTIGUOUS joins adjacent delimiter spans, so "a--b" gives [a, --,
// b].
std::vector<std::string> split_piece(const std::string& text, const std::vector<Span>& spans, core::SplitMode mode) {
  std::vector<std::string> out;
  std::string pending;  // a delimiter waiting for the piece after it
  bool last_was_delimiter = false;
  for (const Span& s : spans) {
    const std::string part = text.substr(s.start, s.end - s.start);
    switch (mode) {
      case core::SplitMode::REMOVED:
        if (!s.delimiter) out.push_back(part);
        break;
      case core::SplitMode::ISOLATED:
        out.push_back(part);
        break;
      case core::SplitMode::MERGED_WITH_PREVIOUS:
        if (s.delimiter && !out.empty()) {
          // A leading delimiter has nothing before it and stays a piece of its own.
          out.back() += part;
        } else {
          out.push_back(part);
        }
        break;
      case core::SplitMode::MERGED_WITH_NEXT:
        if (s.delimiter) {
          pending += part;
        } else {
          out.push_back(pending + part);
          pending.clear();
        }
        break;
      case core::SplitMode::CONTIGUOUS:
        if (s.delimiter && last_was_delimiter) {
          out.back() += part;
        } else {
          out.push_back(part);
        }
        break;
    }
    last_was_delimiter = s.delimiter;
  }
  // A trailing delimiter has no piece after it and is kept alone.
  if (!pending.empty()) out.push_back(pending);
  return out;
}

// Byte b stands for itself when printable (33-126, 161-172, 174-255); the other 68 bytes take the
// code points from 256 upward, in byte order.
std::array<std::string, 256> make_byte_table() {
  std::array<std::string, 256> table;
  unsigned next = 256;
  for (unsigned b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    const unsigned cp = printable ? b : next++;
    std::string& s = table[b];
    // Code points below 0x80 take one UTF-8 byte and the rest take two, which covers every value
    // here, since next stops at 256 + 68 - 1 = 323, under 0x800.
    if (cp < 0x80) {
      s = std::string(1, static_cast<char>(cp));
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return table;
}

// The whitespace of the word split below; a constant, so that the library builds nothing while it loads.
constexpr char kWhitespace[] =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

// GPT-2's word split. Its "whitespace not followed by non-whitespace" alternative needs a lookahead,
// which RE2 lacks: group 1 marks a plain whitespace run, and a run followed by other text gives its
// last character to the next piece.
const re2::RE2& gpt2_words() {
  // A function-local static, compiled on first use; without longest match RE2 prefers the earlier
  // alternative at a position.
  static const re2::RE2 re(std::string("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^") + kWhitespace +
                           "\\p{L}\\p{N}]+|([" + kWhitespace + "]+)");
  return re;
}

std::vector<std::string> gpt2_split(const std::string& text) {
  std::vector<std::string> out;
  re2::StringPiece m[2];
  for (size_t pos = 0; pos < text.size() && gpt2_words().Match(text, pos, text.size(), re2::RE2::UNANCHORED, m, 2);) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    if (start > pos) out.push_back(text.substr(pos, start - pos));  // text no alternative covers
    // "a  b" splits into "a", " ", " b": the two-space run is cut back to its first space, and the
    // last space joins "b".
    if (m[1].data() != nullptr && end < text.size()) {
      size_t last = end - 1;
      while (last > start && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
      if (last > start) end = last;
    }
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

}  // namespace

SequencePreTokenizer::SequencePreTokenizer(const std::vector<PreTokenizer*>& pretokenizers) {
  for (const PreTokenizer* p : pretokenizers) pretokenizers_.push_back(p->Clone());
}

void SequencePreTokenizer::operator()(std::vector<std::string>* pieces) const {
  for (const auto& p : pretokenizers_) (*p)(pieces);
}

std::shared_ptr<PreTokenizer> SequencePreTokenizer::Clone() const {
  return std::make_shared<SequencePreTokenizer>(*this);
}

SplitPreTokenizer::SplitPreTokenizer(const std::string& pattern, core::SplitMode mode, bool invert)
    : pattern_(std::make_shared<re2::RE2>(pattern)), mode_(mode), invert_(invert) {
  if (!pattern_->ok()) throw std::invalid_argument("invalid split pattern: " + pattern_->error());
}

void SplitPreTokenizer::operator()(std::vector<std::string>* pieces) const {
  std::vector<std::string> out;
  for (const std::string& piece : *pieces) {
    std::vector<Span> spans = match_spans(*pattern_, piece);
    if (invert_) {
      // With invert, matches become the kept text and gaps the delimiters.
      for (Span& s : spans) s.delimiter = !s.delimiter;
    }
    for (std::string& p : split_piece(piece, spans, mode_)) {
      if (!p.empty()) out.push_back(std::move(p));
    }
  }
  pieces->swap(out);
}

std::shared_ptr<PreTokenizer> SplitPreTokenizer::Clone() const { return std::make_shared<SplitPreTokenizer>(*this); }

ByteLevelPreTokenizer::ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
    : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {}

const std::string& ByteLevelPreTokenizer::ByteToChar(unsigned char byte) {
  // Built once on first call; the returned reference stays valid for the rest of the program.
  static const std::array<std::string, 256> table = make_byte_table();
  return table[byte];
}

void ByteLevelPreTokenizer::operator()(std::vector<std::string>* pieces) const {
  std::vector<std::string> out;
  for (std::string piece : *pieces) {
    // Adds the space when the piece does not already start with one; an empty piece becomes a
    // single space.
    if (add_prefix_space_ && piece.compare(0, 1, " ") != 0) piece.insert(0, " ");
    std::vector<std::string> words;
    if (use_regex_) {
      words = gpt2_split(piece);
    } else {
      words.push_back(piece);
    }
    for (const std::string& word : words) {
      std::string mapped;
      // Each byte maps to at most two UTF-8 bytes, so twice the size is enough.
      mapped.reserve(word.size() * 2);
      // Mapping is byte by byte, so a multi-byte UTF-8 character becomes several mapped
      // characters.
      for (char c : word) mapped += ByteToChar(static_cast<unsigned char>(c));
      out.push_back(std::move(mapped));
    }
  }
  pieces->swap(out);
}

std::shared_ptr<PreTokenizer> ByteLevelPreTokenizer::Clone() const {
  return std::make_shared<ByteLevelPreTokenizer>(*this);
}

}  // namespace pretokenizers
}  // namespace fast_tokenizer
}  // namespace paddlenlp
