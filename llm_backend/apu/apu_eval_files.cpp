/*
 * Reads the files the evaluation needs while it loads. read_whole_file opens a regular file, sizes
 * it by seeking to its end, allocates the vector to fit and reads it in one call; ReadResult and
 * errno tell which step failed. read_embedding_table runs that read, then checks the length of the
 * int4 table. load_scrambled_graph_file reads a graph into the caller's buffer, descrambles it in
 * place with a fixed seed and hands the buffer to the NPU loader.
 */
#include "llm_backend/apu/apu_eval_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_descramble.h"
#include "llm_backend/apu/descramble_seed.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"

namespace qel {

ReadResult read_whole_file(const std::string& path, std::vector<uint8_t>* out) {
  constexpr const char* kEntry = "read_whole_file";
  std::FILE* f = nullptr;
  // open_regular sorts the outcome three ways: kMissing covers anything that is not an openable
  // regular file, and out-of-memory is reported apart from it.
  switch (nolkfile::open_regular(kEntry, log_refused, &f, path)) {
    case nolkfile::Opened::kYes: break;
    case nolkfile::Opened::kMissing: return ReadResult::kOpenFailed;
    case nolkfile::Opened::kNoMemory: errno = ENOMEM; return ReadResult::kNoMemory;
  }
  long size = -1;
  // size stays -1 when the seek fails, and ftell itself yields -1 on error, so the single check
  // below covers both cases.
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return ReadResult::kSizeFailed;
  }
  try {
    // A huge size can make assign throw; the file is closed on that path before returning.
    out->assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    log_refused(kEntry, "out of memory");
    errno = ENOMEM;
    return ReadResult::kNoMemory;
  }
  // An empty file skips fread. got is then 0, which equals the empty vector's size, so the result
  // is kOk.
  const size_t got = size == 0 ? 0 : std::fread(out->data(), 1, out->size(), f);
  std::fclose(f);
  if (got != out->size()) {
    // A short read that leaves errno unset, such as end of file, still gets EIO, so a caller's
    // strerror has a message to print.
    if (errno == 0) errno = EIO;
    return ReadResult::kReadFailed;
  }
  return ReadResult::kOk;
}

bool read_embedding_table(const std::string& path, int64_t n_vocab, int32_t embedding_len, std::vector<uint8_t>* out) {
  switch (read_whole_file(path, out)) {
    case ReadResult::kOk: break;
    case ReadResult::kOpenFailed:
      QEL_LOGE("open embedding bin file failed %s.", path.c_str());
      return false;
    case ReadResult::kSizeFailed:
    case ReadResult::kNoMemory:
    case ReadResult::kReadFailed:
      QEL_LOGE("read embedding file failed : %s.", std::strerror(errno));
      return false;
  }
  // Packed values, then one fp16 scale per 32 values.
  const uint64_t values = static_cast<uint64_t>(n_vocab) * static_cast<uint64_t>(embedding_len);
  // Example: 32000 rows of 4096 values are 131,072,000 values. That needs 65,536,000 packed bytes
  // plus 8,192,000 bytes of scales.
  if (out->size() < values / 2 + values / 16) {
    QEL_LOGE("embedding file too short: %s", path.c_str());
    return false;
  }
  return true;
}

bool load_scrambled_graph_file(const std::string& path, std::vector<char>* buffer, int power, void** handle) {
  constexpr const char* kEntry = "load_scrambled_graph_file";
  std::ifstream in;
  if (nolkfile::open_regular(kEntry, log_refused, in, path) != nolkfile::Opened::kYes) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  in.seekg(0, std::ios::beg);
  // The length must fit in the uint32_t the loader takes, and an empty file is rejected.
  if (length <= 0 || length > std::numeric_limits<uint32_t>::max()) return false;
  try {
    buffer->assign(static_cast<size_t>(length), 0);
  } catch (const std::bad_alloc&) {
    log_refused(kEntry, "out of memory");
    return false;
  }
  if (!in.read(buffer->data(), length)) return false;
  in.close();
  const uint32_t start = timing_clock_us();
  // The whole buffer is descrambled in place, so the buffer then holds the plain graph that is
  // handed to the loader.
  descrambleModelGraph(buffer->data(), buffer->size(), kDescrambleSeed);
  // The uint32_t difference stays correct when the microsecond clock wraps around.
  QEL_LOGD("decoder time = %0.4f ms", static_cast<uint32_t>(timing_clock_us() - start) / 1000.0);
  return nolk_load_model_buffer_internal(handle, buffer->data(), static_cast<uint32_t>(length), power);
}

}  // namespace qel
