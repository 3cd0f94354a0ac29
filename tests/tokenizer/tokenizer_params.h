// Parameters the tokenizer tests open handles with.
#pragma once

#include <string>

#include "tokenizer/include/zelk_tokenizer.h"

namespace zelktest {

// Slot tokens longer than a string keeps inline, so copying one allocates.
extern const char kLongUnk[];
extern const char kLongBos[];
extern const char kLongEos[];
extern const char kLongPad[];

// A llama vocabulary file opened as the backends open one: "<unk>", "<s>", "</s>", "<pad>" and the six
// role tags kept whole.
tokenizer_param backendLlamaParams(const std::string& vocab_file);

// A small llama vocabulary written to the scratch folder: the single bytes, a few merges of "hello",
// "ö", two role tags (kept whole) and the long slot tokens.
tokenizer_param smallLlamaParams();

// A small byte-level vocabulary written to the scratch folder, with the long slot tokens. The BPE ids
// and the count-prefixed texts agree (the added token "[|AI|]:" takes 11); 8 is "é" as one token, so a
// text left unnormalised gives other ids.
tokenizer_param smallByteLevelParams();

}  // namespace zelktest
