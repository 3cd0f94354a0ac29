#include "llm_backend/common/file_checks.h"

#include <sys/stat.h>

#include <cerrno>

#include "llm_backend/common/guarded_call.h"

namespace qel {

bool plain_file_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::string last;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    last = name.substr(start, end - start);
    if (last == "..") return false;
    start = end + 1;
  }
  return !last.empty() && last != ".";
}

bool regular_file(const std::string& path) {
  errno = 0;  // a failure of an earlier call is not this look-up's
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool open_out_of_memory(const char* entry) noexcept {
  if (errno != ENOMEM) return false;
  log_refused(entry, "out of memory");
  return true;
}

}  // namespace qel
