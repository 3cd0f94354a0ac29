/*
 * Release test for held-back generated text, with a byte cap.
 */
#include "llm_backend/common/pending_text.h"

#include "qel_base.h"

namespace qel {

bool pending_text_complete(const std::string& pending) {
  return pending.find("[end of text]") != std::string::npos || isCompleteUTF8Char(pending.c_str());
}

bool pending_text_ready(const std::string& pending) {
  // Strictly more: 21 held bytes are released, 20 still wait.
  return pending_text_complete(pending) || pending.size() > kMaxHeldBackBytes;
}

}  // namespace qel
