// The byte-level BPE library loaded while memory runs out: nothing of it is built while it loads.
#include <gtest/gtest.h>

#include "tests/support/library_load.h"

namespace {

TEST(FastTokenizerLoad, BuildsNothingWhileLoading) { nolktest::walkLibraryLoad({CORE_TOKENIZERS_LIBRARY, nullptr}); }

}  // namespace
