// How every reader of the system opens a file. errno is cleared before the open and read right at its
// failure, so a failure for want of memory (the C library could not allocate its FILE, or the stream
// its buffer) is told apart from a missing or unreadable file, and never taken from an errno an earlier
// call left. Such a failure writes "<entry>: out of memory", the line of every entry guard
// (base/utils/entry_guard.h), through the library's own log; a missing file is left to the caller to
// report in its own words, and no missing-file line may follow an out-of-memory one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>

namespace nolkfile {

enum class Opened { kYes, kMissing, kNoMemory };

// True when `path` names a regular file (after links); false for a folder, a device or nothing, which no
// reader opens: a folder would be read as an empty or endless file.
inline bool regular_file(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs `open()`, which returns whether the file opened; a failure for want of memory (errno ENOMEM, or
// an allocation that failed inside) writes `log(entry, "out of memory")`. `log` must allocate nothing.
template <class Open, class Log>
Opened open_file(const char* entry, Log&& log, Open&& open) noexcept {
  errno = 0;
  bool opened = false;
  try {
    opened = open();
  } catch (...) {
    errno = ENOMEM;  // a path or stream that could not be made: nothing else is raised here
  }
  if (opened) return Opened::kYes;
  if (errno != ENOMEM) return Opened::kMissing;
  log(entry, "out of memory");
  return Opened::kNoMemory;
}

// The `log` of a reader that raises std::bad_alloc for Opened::kNoMemory itself, so that the guard of the
// entry it serves writes the line under the entry's name.
inline void no_line(const char*, const char*) noexcept {}

// The regular file at `path` opened into `in` (a folder, a device or nothing is missing).
template <class Log>
Opened open_regular(const char* entry, Log&& log, std::ifstream& in, const std::string& path,
                    std::ios::openmode mode = std::ios::in | std::ios::binary) noexcept {
  return open_file(entry, log, [&] {
    if (regular_file(path)) in.open(path, mode);
    return in.is_open();
  });
}

// The regular file at `path` opened with fopen's `mode` into `*file`.
template <class Log>
Opened open_regular(const char* entry, Log&& log, std::FILE** file, const std::string& path,
                    const char* mode = "rb") noexcept {
  *file = nullptr;
  return open_file(entry, log, [&] {
    if (regular_file(path)) *file = std::fopen(path.c_str(), mode);
    return *file != nullptr;
  });
}

// The regular file at `path` opened with open(2)'s `flags` into `*fd` (-1 when it did not open).
template <class Log>
Opened open_regular(const char* entry, Log&& log, int* fd, const std::string& path, int flags) noexcept {
  *fd = -1;
  return open_file(entry, log, [&] {
    if (regular_file(path)) *fd = ::open(path.c_str(), flags);
    return *fd >= 0;
  });
}

}  // namespace nolkfile
