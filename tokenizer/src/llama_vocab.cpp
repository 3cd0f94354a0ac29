/*
 * Loads a binary vocabulary file into a LlamaVocab. The whole file is read into memory, then a
 * Reader steps through a fixed 36-byte header and n_vocab entries, each a uint32 length, that many
 * text bytes and a float score. Entry i fills slot i of id_to_token and maps its text to i in
 * token_to_id. A short read anywhere in the entries empties both maps and reports the path as
 * corrupt.
 */
#include "tokenizer/src/llama_vocab.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/file/open_file.h"
#include "tokenizer/src/api_guard.h"
#include "tokenizer/src/file_bytes.h"
#include "tokenizer/tokenizer_log.h"

namespace {

constexpr size_t kHeaderBytes = 9 * 4;  // magic, version, n_vocab, six further values
constexpr size_t kMinEntryBytes = 8;    // length and score of an empty text

// Reads little-endian values from a buffer, refusing to step past its end.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  // pos_ never passes the end, because every read checks left() before advancing, so this
  // subtraction cannot wrap.
  size_t left() const { return bytes_.size() - pos_; }
  template <typename T>
  bool read(T& value) {
    if (left() < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool read_text(uint32_t len, std::string& text) {
    if (left() < len) return false;
    text.assign(bytes_.data() + pos_, len);
    pos_ += len;
    return true;
  }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
};

bool corrupt(const std::string& path) {
  ZELK_VOCAB_LOGE("Corrupt vocab file: %s", path.c_str());
  return false;
}

}  // namespace

bool LlamaVocab::load(const std::string& path, LlamaVocab& vocab) {
  ZELK_VOCAB_LOGD("%s: loading model from '%s' - please wait ...\n", "load", path.c_str());
  std::ifstream file;
  // The lambda does the actual open, and open_file turns its result into an Opened value; only
  // kYes goes on to parsing.
  const nolkfile::Opened opened = nolkfile::open_file("LlamaVocab::load", log_refused, [&] {
    file.open(path, std::ios::binary);
    return file.is_open();
  });
  if (opened == nolkfile::Opened::kMissing) {
    ZELK_VOCAB_LOGE("Cannot find vocab file: %s", path.c_str());
    std::printf("Cannot find vocab file: %s\n", path.c_str());
  }
  if (opened != nolkfile::Opened::kYes) return false;
  ZELK_VOCAB_LOGD("Found vocab file");
  std::string bytes;
  // Holding all bytes first lets each Reader call be bounded by the real file size.
  if (!read_file_bytes(file, bytes)) return corrupt(path);
  Reader in(bytes);

  ZELK_VOCAB_LOGD("verify magic");
  // With at least 36 bytes present, the nine unchecked header reads below all succeed.
  if (bytes.size() < kHeaderBytes) return corrupt(path);
  uint32_t magic = 0, version = 0;
  in.read(magic);
  in.read(version);
  ZELK_VOCAB_LOGD("load hparams");
  int32_t n_vocab = 0;
  in.read(n_vocab);
  for (int i = 0; i < 6; ++i) {
    int32_t unused = 0;
    in.read(unused);
  }
  ZELK_VOCAB_LOGD("n_vocab: %d.\n", n_vocab);
  // Every entry takes at least 8 bytes, so the file size bounds the count before anything is allocated.
  if (n_vocab < 0 || static_cast<uint64_t>(n_vocab) * kMinEntryBytes > in.left()) return corrupt(path);

  ZELK_VOCAB_LOGD("load vocabs");
  ZELK_VOCAB_LOGD("Resizing %d number of vocabs.\n", n_vocab);
  vocab.id_to_token.resize(n_vocab);
  ZELK_VOCAB_LOGD("Loading %d number of vocabs.\n", n_vocab);
  vocab.token_to_id.reserve(n_vocab);
  for (int32_t id = 0; id < n_vocab; ++id) {
    uint32_t len = 0;
    LlamaVocabEntry& entry = vocab.id_to_token[id];
    // A length larger than the bytes left fails in read_text rather than reading past the buffer.
    if (!in.read(len) || !in.read_text(len, entry.text) || !in.read(entry.score)) {
      vocab.id_to_token.clear();
      vocab.token_to_id.clear();
      return corrupt(path);
    }
    vocab.token_to_id[entry.text] = id;
  }
  return true;
}
