#include "llm_backend/common/file_checks.h"

#include <sys/stat.h>

#include <cerrno>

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
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  // No errno of an earlier call may be read as the reason of a refused open that follows.
  errno = EINVAL;
  return false;
}

}  // namespace qel
