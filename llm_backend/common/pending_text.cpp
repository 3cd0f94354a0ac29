#include "llm_backend/common/pending_text.h"

#include "qel_base.h"

namespace qel {

bool pending_text_ready(const std::string& pending) {
  return pending.find("[end of text]") != std::string::npos || isCompleteUTF8Char(pending.c_str()) ||
         pending.size() > kMaxHeldBackBytes;
}

}  // namespace qel
