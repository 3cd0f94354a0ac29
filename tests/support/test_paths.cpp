/*
 * Resolves paths against the source and build folders fixed at compile time, and gives each
 * process a scratch folder. scratchDir makes the folder with mkdtemp on first call through a
 * function-local static, so later calls return the same path. Its destructor removes the tree at
 * exit. readSourceFile and writeScratchFile work on whole files.
 */
#include "tests/support/test_paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace nolktest {

std::string sourcePath(const std::string& relative) { return std::string(NOLK_SOURCE_DIR) + "/" + relative; }

std::string binaryPath(const std::string& relative) { return std::string(NOLK_BINARY_DIR) + "/" + relative; }

namespace {

// The scratch folder of this process, removed with everything in it when the process exits (a forked
// child that exits leaves it to its parent).
struct ScratchFolder {
  std::string path;
  pid_t owner;
  // mkdtemp replaces XXXXXX in place, so path ends up naming the created folder; a failure throws
  // out of the first scratchDir call.
  ScratchFolder() : path(std::string(NOLK_BINARY_DIR) + "/test-scratch-XXXXXX"), owner(getpid()) {
    if (mkdtemp(&path[0]) == nullptr) throw std::runtime_error("cannot create scratch folder");
  }
  ~ScratchFolder() {
    std::error_code ignored;
    // Only the process that created the folder removes it, so a forked child leaves it alone;
    // removal errors are ignored.
    if (getpid() == owner) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

std::string scratchDir() {
  static const ScratchFolder folder;
  return folder.path;
}

std::string readSourceFile(const std::string& relative) {
  std::ifstream in(sourcePath(relative), std::ios::binary);
  // A file that cannot be opened yields an empty string, not an error.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string writeScratchFile(const std::string& name, const std::string& bytes) {
  const std::string path = scratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace nolktest
