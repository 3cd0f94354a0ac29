/*
 * Implements byte-pair encoding. GetVocabAndMergesFromFile reads a JSON {token: id} vocabulary and
 * a merges list, the constructor turns each merge into a lookup from an id pair to its rank and
 * merged id, and Tokenize splits a piece into characters and applies the lowest-ranked available
 * merge until none is left. Results of MergeWord go into a mutex-guarded cache keyed by the piece
 * text and shared by all callers of one model.
 */
#include "fast_tokenizer/models/bpe.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/file/open_file.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace models {
namespace {

// Longer pieces are encoded every time: caching them would cost memory for little reuse.
constexpr size_t kMaxCachedPieceBytes = 256;

// Packs two ids into one key, left in the high half: (1, 2) gives 0x100000002.
uint64_t pair_key(uint32_t left, uint32_t right) { return (static_cast<uint64_t>(left) << 32) | right; }

size_t utf8_char_len(const std::string& s, size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  // The lead byte gives the length; a stray continuation byte (below 0xC0) counts as one
  // character, and the clamp keeps a sequence cut short at the end of the string inside it.
  const size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - pos);
}

// Both parts of a merge and its result must be vocabulary tokens, or construction fails with
// std::invalid_argument.
uint32_t lookup_or_throw(const BPE::Vocab& vocab, const std::string& token) {
  auto it = vocab.find(token);
  if (it == vocab.end()) throw std::invalid_argument("merge token not in the vocabulary: " + token);
  return it->second;
}

// Optional settings arrive as vectors of zero or one value; an empty vector means the empty
// string.
std::string single(const std::vector<std::string>& values) { return values.empty() ? std::string() : values[0]; }

// Reads the vocabulary's {token: id} members as they are parsed. A parsed document would free its members
// through a list it allocates in its destructor, where running out of memory ends the process.
class VocabReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  BPE::Vocab vocab;
  std::string invalid_key;  // the first member whose value is not an id
  bool has_invalid = false;

  bool null() override { return Member(false, 0); }
  bool boolean(bool) override { return Member(false, 0); }
  bool number_integer(number_integer_t) override { return Member(false, 0); }
  // nlohmann reports non-negative integers here; only those fitting in 32 bits count as ids, so
  // negative numbers, floats, strings and the rest mark the member invalid.
  bool number_unsigned(number_unsigned_t value) override { return Member(value <= UINT32_MAX, value); }
  bool number_float(number_float_t, const string_t&) override { return Member(false, 0); }
  bool string(string_t&) override { return Member(false, 0); }
  bool binary(binary_t&) override { return Member(false, 0); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  // Only keys of the top-level object name vocabulary entries; keys inside nested values are
  // ignored.
  bool key(string_t& key) override {
    if (depth_ == 1) key_ = key;
    return true;
  }
  // Returning false stops the parse, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value at the top must be the object; a value of one of its members is that member's id.
  bool Member(bool is_id, uint64_t id) {
    // A scalar as the whole document is rejected; values nested deeper than a member's value are
    // skipped.
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    if (is_id) {
      // A repeated key keeps the last id it is given.
      vocab[key_] = static_cast<uint32_t>(id);
    } else if (!has_invalid) {
      invalid_key = key_;
      has_invalid = true;
    }
    return true;
  }
  bool Open(bool object) {
    if (depth_ == 0 && !object) return false;
    // An object or array as a member's value makes that member invalid; the parse still walks its
    // contents.
    if (depth_ != 0 && !Member(false, 0)) return false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// Opens `path` into `file`. An open the C library could not allocate for is memory that ran out, not a
// missing file.
void openFile(std::ifstream& file, const char* kind, const std::string& path) {
  const nolkfile::Opened opened = nolkfile::open_file("", nolkfile::no_line, [&] {
    file.open(path);
    return file.is_open();
  });
  // Only these two outcomes are turned into exceptions here.
  if (opened == nolkfile::Opened::kNoMemory) throw std::bad_alloc();
  if (opened == nolkfile::Opened::kMissing) throw std::runtime_error(std::string("cannot open ") + kind + " file " + path);
}

}  // namespace

// Memoizes MergeWord per piece text. Nothing is ever evicted: once capacity_ entries are stored,
// new pieces are not cached.
class BPE::Cache {
 public:
  explicit Cache(size_t capacity) : capacity_(capacity) {}
  bool Get(const std::string& piece, std::vector<uint32_t>* ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(piece);
    if (it == map_.end()) return false;
    *ids = it->second;
    return true;
  }
  void Put(const std::string& piece, const std::vector<uint32_t>& ids) {
    // Checked before locking, since it needs no shared state.
    if (piece.size() > kMaxCachedPieceBytes) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry for the same piece in place.
    if (map_.size() < capacity_) map_.emplace(piece, ids);
  }

 private:
  std::mutex mutex_;
  size_t capacity_;
  std::unordered_map<std::string, std::vector<uint32_t>> map_;
};

void BPE::GetVocabAndMergesFromFile(const std::string& vocab_path, const std::string& merges_path, Vocab* vocab,
                                    Merges* merges) {
  std::ifstream vocab_file;
  openFile(vocab_file, "vocab", vocab_path);
  VocabReader reader;
  // The SAX reader fills the map directly; sax_parse returns false on a syntax error or when the
  // reader rejects the top-level value.
  if (!nlohmann::json::sax_parse(vocab_file, &reader)) {
    throw std::runtime_error("vocab file is not a JSON object: " + vocab_path);
  }
  // Any member whose value is not a 32-bit id fails the whole load, naming the first such key.
  if (reader.has_invalid) throw std::runtime_error("vocab entry without a valid id: " + reader.invalid_key);
  *vocab = std::move(reader.vocab);

  std::ifstream merges_file;
  openFile(merges_file, "merges", merges_path);
  merges->clear();
  std::string line;
  for (size_t line_no = 1; std::getline(merges_file, line); ++line_no) {
    // Strips the carriage return of CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A "#version" header is skipped only on the first line; blank lines are skipped anywhere.
    if (line.empty() || (line_no == 1 && line.compare(0, 8, "#version") == 0)) continue;
    const size_t space = line.find(' ');
    // A line must be exactly two non-empty parts joined by one space: "a b" is accepted, while "a
    // b", " a b" and "a b " throw.
    if (space == 0 || space == std::string::npos || space + 1 == line.size() ||
        line.find(' ', space + 1) != std::string::npos) {
      throw std::runtime_error("malformed merges line " + std::to_string(line_no) + " in " + merges_path);
    }
    merges->emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  // A read error (a folder opens but cannot be read) is not the end of a merges list.
  if (merges_file.bad()) throw std::runtime_error("cannot read merges file " + merges_path);
}

BPE::BPE(const Vocab& vocab, const Merges& merges, size_t cache_capacity, const std::vector<float>& dropout,
         const std::vector<std::string>& unk, const std::vector<std::string>& continuing_subword_prefix,
         const std::vector<std::string>& end_of_word_suffix, bool fuse_unk)
    : vocab_(vocab),
      unk_(single(unk)),
      prefix_(single(continuing_subword_prefix)),
      suffix_(single(end_of_word_suffix)),
      fuse_unk_(fuse_unk),
      cache_(std::make_shared<Cache>(cache_capacity)) {
  // Only a zero dropout, or none, is accepted.
  if (!dropout.empty() && dropout[0] != 0.0f) throw std::invalid_argument("BPE dropout is not supported");
  for (const auto& entry : vocab_) vocab_reversed_[entry.second] = entry.first;
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const std::string& a = merges[rank].first;
    const std::string& b = merges[rank].second;
    // The right part loses its continuing-subword prefix when joined.
    const bool strip = !prefix_.empty() && b.compare(0, prefix_.size(), prefix_) == 0;
    const std::string merged = a + (strip ? b.substr(prefix_.size()) : b);
    // The rank is the merge's position in the list, so an earlier line wins over a later one.
    const Merge m{static_cast<uint32_t>(rank), lookup_or_throw(vocab_, merged)};
    // A repeated pair keeps its first (best) rank.
    merges_.emplace(pair_key(lookup_or_throw(vocab_, a), lookup_or_throw(vocab_, b)), m);
  }
}

// Characters become a doubly linked list of symbols held in a vector, candidate pairs go into a
// heap, and candidates made stale by a merge are dropped when popped rather than removed.
std::vector<uint32_t> BPE::MergeWord(const std::string& piece) const {
  struct Symbol {
    uint32_t id;
    int prev;
    int next;
    bool alive;
  };
  struct Candidate {
    uint32_t rank;
    int left;
    int right;
    uint32_t left_id;
    uint32_t right_id;
    // Heap order: lowest rank first, then the leftmost pair.
    bool operator<(const Candidate& o) const { return rank > o.rank || (rank == o.rank && left > o.left); }
  };

  std::vector<Symbol> symbols;
  const auto unk_it = unk_.empty() ? vocab_.end() : vocab_.find(unk_);
  bool last_unk = false;
  for (size_t pos = 0; pos < piece.size();) {
    const size_t n = utf8_char_len(piece, pos);
    std::string ch = piece.substr(pos, n);
    // Every character after the first carries the continuing-subword prefix and the last one the
    // end-of-word suffix: "ab" with "##" and "</w>" gives "a" and "##b</w>".
    if (pos > 0) ch.insert(0, prefix_);
    pos += n;
    if (pos == piece.size()) ch += suffix_;
    auto it = vocab_.find(ch);
    const bool unknown = it == vocab_.end();
    if (unknown) {
      // Without an unknown token in the vocabulary the character is dropped.
      if (unk_it == vocab_.end() || (fuse_unk_ && last_unk)) continue;
      it = unk_it;
    }
    last_unk = unknown;
    const int index = static_cast<int>(symbols.size());
    // Neighbours start as the vector neighbours; the first symbol's prev is already -1, and the
    // last symbol's next is fixed after the loop.
    symbols.push_back({it->second, index - 1, index + 1, true});
  }
  if (symbols.empty()) return {};
  symbols.back().next = -1;

  std::vector<Candidate> heap;
  // Only adjacent pairs with a known merge become candidates; a -1 neighbour means there is none.
  auto consider = [&](int left, int right) {
    if (left < 0 || right < 0) return;
    auto m = merges_.find(pair_key(symbols[left].id, symbols[right].id));
    if (m == merges_.end()) return;
    heap.push_back({m->second.rank, left, right, symbols[left].id, symbols[right].id});
    std::push_heap(heap.begin(), heap.end());
  };
  for (int i = 1; i < static_cast<int>(symbols.size()); ++i) consider(i - 1, i);

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const Candidate c = heap.back();
    heap.pop_back();
    Symbol& left = symbols[c.left];
    Symbol& right = symbols[c.right];
    // Skip pairs that an earlier merge changed.
    if (!left.alive || !right.alive || left.next != c.right || left.id != c.left_id || right.id != c.right_id) continue;
    // The left symbol takes the merged id and the right one leaves the list.
    left.id = merges_.at(pair_key(c.left_id, c.right_id)).id;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = c.left;
    // The new symbol forms fresh pairs with both neighbours; older candidates involving it fail
    // the check above when popped.
    consider(left.prev, c.left);
    consider(c.left, left.next);
  }

  std::vector<uint32_t> ids;
  // Symbol 0 is never removed, since a merge only kills the right symbol, so the walk starts there
  // and follows next until -1.
  for (int i = 0; i >= 0; i = symbols[i].next) ids.push_back(symbols[i].id);
  return ids;
}

std::vector<core::Token> BPE::Tokenize(const std::string& piece) const {
  std::vector<uint32_t> ids;
  // A miss computes the merge and offers the result to the cache, which may decline it.
  if (!cache_->Get(piece, &ids)) {
    ids = MergeWord(piece);
    cache_->Put(piece, ids);
  }
  std::vector<core::Token> tokens;
  tokens.reserve(ids.size());
  // at() throws if an id has no entry in the reversed vocabulary.
  for (uint32_t id : ids) tokens.push_back({id, vocab_reversed_.at(id)});
  return tokens;
}

bool BPE::TokenToId(const std::string& token, uint32_t* id) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return false;
  *id = it->second;
  return true;
}

bool BPE::IdToToken(uint32_t id, std::string* token) const {
  auto it = vocab_reversed_.find(id);
  if (it == vocab_reversed_.end()) return false;
  *token = it->second;
  return true;
}

}  // namespace models
}  // namespace fast_tokenizer
}  // namespace paddlenlp
