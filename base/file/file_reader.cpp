/*
 * Reads whole files into heap buffers and keeps each buffer in a record list, so the pointers it
 * returns stay valid until _unmapModelFile clears the list. _readModelFile and createModel both
 * check the path and go through readFile; they differ only in where the length lands. keepBuffer
 * adds buffers made elsewhere to the same list.
 */
#include "base/file/file_reader.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "base/config/build_record.h"
#include "base/file/open_file.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Length of an open file. Only regular files have one: a directory or a device would report a bogus
// end position.
bool fileLength(FILE* f, uint64_t& length) {
  struct stat info;
  if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  length = static_cast<uint64_t>(info.st_size);
  return true;
}
}  // namespace

const char* ModelFileReader::readFile(const char* path, const char* func, uint64_t& length) {
  length = 0;
  std::FILE* opened = nullptr;
  // Opening through open_file means a failure for want of memory writes its own line, and only a
  // missing file gets the open-failed message below.
  const nolkfile::Opened open = nolkfile::open_file(func, NOLK_REFUSED_LINE, [&] {
    opened = std::fopen(path, "rb");
    return opened != nullptr;
  });
  File file(opened);
  if (open == nolkfile::Opened::kMissing) NOLK_LOGE_F(func, " Failed to open input file:%s", path);
  if (!file) return nullptr;
  uint64_t size = 0;
  std::unique_ptr<char[]> buffer;
  // A directory or device gives no length, so no buffer is made and the read below reports
  // failure. An empty file gets a zero-length buffer that reads successfully with length 0.
  if (fileLength(file.get(), size)) {
    buffer.reset(new (std::nothrow) char[size]);
    if (!buffer) NOLK_REFUSED_LINE(func, "out of memory");
  }
  if (!buffer || std::fread(buffer.get(), 1, size, file.get()) != size) {
    NOLK_LOGE_F(func, "Failed to read input file!");
    return nullptr;
  }
  length = size;
  // The returned pointer stays valid as the vector grows, because each record owns its array
  // through a unique_ptr.
  records_.push_back(Record{std::move(buffer), size, path});
  return records_.back().buffer.get();
}

const char* ModelFileReader::_readModelFile(const char* path, BuildRecord& record) {
  if (path == nullptr) {
    NOLK_LOGE("Modelpath or model_size is null pointer.");
    return nullptr;
  }
  uint64_t length = 0;
  const char* buffer = readFile(path, __func__, length);
  if (buffer == nullptr) return nullptr;
  record.runtime_config.model_length = length;
  NOLK_LOGD("Model file path: %s, length %ld", path, static_cast<long>(length));
  return buffer;
}

const char* ModelFileReader::createModel(const char* path, uint64_t& length) {
  length = 0;
  if (path == nullptr) {
    NOLK_LOGE("Modelpath or model_size is null pointer.");
    return nullptr;
  }
  return readFile(path, __func__, length);
}

const char* ModelFileReader::keepBuffer(std::unique_ptr<char[]> buffer, uint64_t length) {
  records_.push_back(Record{std::move(buffer), length, std::string()});
  return records_.back().buffer.get();
}

void ModelFileReader::_unmapModelFile() { records_.clear(); }

}  // namespace nolkllm
