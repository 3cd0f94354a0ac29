// The release rule for generated text: bytes are held back while the last UTF-8 character is still
// incomplete, but never more than 20 of them, so a stream of bytes that never completes still flows.
#pragma once

#include <string>

namespace qel {

// Bytes held back at most; one more releases the pending text whatever it ends with.
constexpr size_t kMaxHeldBackBytes = 20;

// True when `pending` holds the end-of-text marker or ends on a complete character (the whole rule of
// the backends without a byte limit).
bool pending_text_complete(const std::string& pending);

// True when `pending` may be handed out: it is complete as above, or longer than kMaxHeldBackBytes.
bool pending_text_ready(const std::string& pending);

}  // namespace qel
