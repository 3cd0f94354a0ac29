/*
 * Loads a count-prefixed vocabulary by reading the whole file into memory and walking it with
 * bounds-checked reads. A file that is cut short or has a length past its end is refused and
 * leaves the map empty, rather than being read beyond its bytes.
 */
#include "tokenizer/src/count_prefixed_vocab.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/file/open_file.h"
#include "tokenizer/src/api_guard.h"
#include "tokenizer/src/file_bytes.h"

bool load_vocab(const tokenizer_param& params, std::unordered_map<int, std::string>& id_to_text) {
  std::ifstream file;
  const nolkfile::Opened opened = nolkfile::open_file("load_vocab", log_refused, [&] {
    file.open(params.vocab_file, std::ios::binary);
    return file.is_open();
  });
  if (opened == nolkfile::Opened::kMissing)
    std::fprintf(stderr, "%s: failed to open '%s'\n", "load_vocab", params.vocab_file.c_str());
  if (opened != nolkfile::Opened::kYes) return false;
  std::string bytes;
  size_t pos = 0;
  auto read_u32 = [&](uint32_t& v) {
    if (bytes.size() - pos < 4) return false;
    std::memcpy(&v, bytes.data() + pos, 4);
    pos += 4;
    return true;
  };
  uint32_t raw_count = 0;
  bool ok = read_file_bytes(file, bytes) && read_u32(raw_count);
  // Header values of 2^31 and above become negative here, and like zero they read no entries.
  const int32_t count = static_cast<int32_t>(raw_count);
  // Each entry takes at least its 4-byte length, so the file size bounds the count.
  if (ok && count > 0 && static_cast<uint64_t>(count) * 4 > bytes.size() - pos) ok = false;
  // For "a" and "ab" the ids come out as 0 -> "a" and 1 -> "ab"; a length larger than the bytes
  // left stops the loop with ok false.
  for (int32_t id = 0; ok && id < count; ++id) {
    uint32_t len = 0;
    ok = read_u32(len) && len <= bytes.size() - pos;
    if (ok) {
      id_to_text[id] = bytes.substr(pos, len);
      pos += len;
    }
  }
  // Clearing drops the entries read before the failure, so a refused file leaves no partial
  // vocabulary.
  if (!ok) {
    std::fprintf(stderr, "%s: corrupt vocab file '%s'\n", "load_vocab", params.vocab_file.c_str());
    id_to_text.clear();
  }
  return ok;
}
