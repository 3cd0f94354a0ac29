/*
 * File reading for weight loading. A size probe opens the file through the shared regular-file
 * opener. A region reader opens its own descriptor and reads with pread, so concurrent readers of
 * one file share no offset. The two-thread read hands the split and the joins to WeightsLoaders.
 */
#include "llm_backend/apu/apu_weights_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_io_log.h"
#include "llm_backend/apu/apu_weights_loaders.h"
#include "llm_backend/common/guarded_call.h"

namespace qel {

int get_file_size(const char* path) {
  std::ifstream in;
  // Each open outcome is handled: missing gives 0 with a log line, and out of memory gives -1.
  switch (nolkfile::open_regular("get_file_size", log_refused, in, path)) {
    case nolkfile::Opened::kYes: break;
    case nolkfile::Opened::kMissing: APU_IO_LOGE("weights file0 open failed."); return 0;
    case nolkfile::Opened::kNoMemory: return -1;
  }
  // The size is the end position; the stream is then rewound.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 when seeking fails, and sizes above INT_MAX cannot go back as int; both give 0.
  if (size < 0 || size > std::numeric_limits<int>::max()) {
    APU_IO_LOGE("weights file too large: %s", path);
    return 0;
  }
  return static_cast<int>(size);
}

void read_file_region(void* dst, std::string path, int offset, int length, int* rc) {
  int fd = -1;
  const nolkfile::Opened opened = nolkfile::open_regular("read_file_region", log_refused, &fd, path, O_RDONLY | O_SYNC);
  if (opened != nolkfile::Opened::kYes) {
    if (opened == nolkfile::Opened::kMissing) APU_IO_LOGE("open weights file failed.");
    *rc = -1;
    return;
  }
  char* out = static_cast<char*>(dst);
  off_t at = offset;
  int total = 0;
  // pread may read less than asked, so the loop goes on from the new position until length is
  // reached, an error occurs or end-of-file.
  while (total < length) {
    const ssize_t n = pread(fd, out + total, static_cast<size_t>(length - total), at);
    if (n < 0) {
      APU_IO_LOGE("fail to read weights file.");
      close(fd);
      *rc = -1;
      return;
    }
    if (n == 0) break;  // end of file: the rest of the region keeps its contents
    at += n;
    total += static_cast<int>(n);
  }
  close(fd);
}

int read_file_two_threads(void* dst, const std::string& path, int size) {
  WeightsLoaders loaders;
  loaders.start(static_cast<char*>(dst), path, size);
  // The loaders' destructor joins again, but join() already emptied the thread list, so that
  // second join waits for nothing.
  return loaders.join() ? 0 : -1;
}

}  // namespace qel
