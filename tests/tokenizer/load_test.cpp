// The shipped libzelk_tokenizer.so loaded while memory runs out: nothing of it is built while it loads,
// and a handle opened right after the load tokenizes as the backends call it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/library_load.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/tokenizer_params.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

// An entry bound by its full C++ signature, as the backends bind it; null (a failure) when missing.
template <class Entry>
Entry bound(void* library, const char* symbol) {
  void* entry = dlsym(library, symbol);
  EXPECT_NE(entry, nullptr) << symbol;
  return reinterpret_cast<Entry>(entry);
}

TEST(TokenizerLoad, BuildsNothingWhileLoadingAndTokenizesRightAfter) {
  const tokenizer_param p =
      zelktest::backendLlamaParams(nolktest::sourcePath("tests/tokenizer/data/llama_test.bin"));
  nolktest::walkLibraryLoad({ZELK_TOKENIZER_LIBRARY, [&](void* library) {
    const auto init = bound<decltype(&tokenizer_init)>(library, "_Z14tokenizer_initPPviRK15tokenizer_param");
    const auto ids = bound<decltype(&tokenize)>(
        library, "_Z8tokenizePvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEb14Prompt_Handing");
    const auto release = bound<decltype(&tokenizer_release)>(library, "_Z17tokenizer_releasePPv");
    if (init == nullptr || ids == nullptr || release == nullptr) return;
    void* handle = nullptr;
    ASSERT_EQ(init(&handle, 1, p), 0);
    EXPECT_EQ(ids(handle, "[|Human|]:What time is it?  [|AI|]:", true, static_cast<Prompt_Handing>(7)),
              (std::vector<int>{1, 4, 647, 599, 465, 584, 1285, 5}));
    release(&handle);
    EXPECT_EQ(handle, nullptr);
  }});
}

}  // namespace
