/*
 * Implements the benchmark helpers on POSIX calls: mkdtemp for the folder, fork and waitpid for
 * the child job, and getrusage for peak memory.
 */
#include "bench/model_support/model_bench_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nolkbench {

TempDir::TempDir() {
  const char* root = std::getenv("TMPDIR");
  std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/nolk_model_bench.XXXXXX";
  // mkdtemp fills in the XXXXXX in place; on failure path stays empty and the destructor removes
  // nothing.
  if (mkdtemp(&pattern[0]) != nullptr) path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

bool runInChild(const std::function<bool()>& job) {
  std::fflush(nullptr);  // buffered output would otherwise be written twice
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const bool ok = job();
    std::fflush(nullptr);
    // _exit skips the atexit handlers and static destructors copied from the parent; the child's
    // buffered output was flushed just before.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // A child killed by a signal, or one exiting with a nonzero status, counts as failure.
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // KiB on Linux
}

}  // namespace nolkbench
