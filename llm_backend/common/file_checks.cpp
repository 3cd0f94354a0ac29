/*
 * Accepts a relative file name by splitting it on '/', rejecting any ".." component and any final
 * component that is empty or ".".
 */
#include "llm_backend/common/file_checks.h"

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

}  // namespace qel
