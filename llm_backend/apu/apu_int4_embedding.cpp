/*
 * Loads an int4 embedding file whole into memory after checking that it is long enough for every
 * row and its scales. It also locates one token's packed row and block scales inside those bytes.
 */
#include "llm_backend/apu/apu_int4_embedding.h"

#include <fstream>
#include <new>

#include "base/file/open_file.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

bool read_int4_embedding(const char* path, int vocab_size, int hidden, std::vector<uint8_t>* embedding) {
  std::ifstream f;
  const nolkfile::Opened opened = nolkfile::open_regular("read_int4_embedding", log_refused, f, path);
  if (opened != nolkfile::Opened::kYes) {
    if (opened == nolkfile::Opened::kMissing) QEL_LOGE("open embedding bin file failed.");
    return false;
  }
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(0, std::ios::beg);
  // Every token's packed row and its block scales must lie inside the file.
  const uint64_t packed = static_cast<uint64_t>(vocab_size) * hidden / 2;
  if (size < 0 || static_cast<uint64_t>(size) < packed + packed / 16 * 2) {
    QEL_LOGE("read embedding file failed.");
    return false;
  }
  try {
    // A file too large to hold in memory is refused with a log line instead of ending the process
    // with an exception.
    embedding->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    log_refused("read_int4_embedding", "out of memory");
    QEL_LOGE("read embedding file failed.");
    return false;
  }
  if (!f.read(reinterpret_cast<char*>(embedding->data()), size)) {
    QEL_LOGE("read embedding file failed.");
    return false;
  }
  return true;
}

Int4EmbeddingRow int4_embedding_row(const std::vector<uint8_t>& embedding, int vocab_size, int hidden, int token) {
  const uint64_t packed_row = static_cast<uint64_t>(hidden) / 2;
  const uint8_t* packed = embedding.data() + token * packed_row;
  const half* scales =
      reinterpret_cast<const half*>(embedding.data() + static_cast<uint64_t>(vocab_size) * packed_row) +
      static_cast<uint64_t>(token) * (hidden / 32);
  return {packed, scales};
}

}  // namespace qel
