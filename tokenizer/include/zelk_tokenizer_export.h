// Marks the symbols libzelk_tokenizer exports; everything else in the library stays hidden.
#pragma once

#define ZELK_TOKENIZER_EXPORT __attribute__((visibility("default")))
