// The vocabulary of the 3B backend tests: 64 entries, the special tokens, the role tags the chat
// template writes, space, newline, letters and a full stop.
#pragma once

#include "tests/tokenizer/vocab_files.h"

namespace apuevaltest {

zelktest::VocabEntries chat_vocab_entries();

}  // namespace apuevaltest
