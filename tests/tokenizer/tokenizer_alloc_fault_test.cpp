// The exported API when an allocation fails: every allocation point of each call is made to fail in
// turn, once and from then on (memory gone for good). The call must return, refused with its failure
// result and the line "<entry>: out of memory" or with the answer of a clean run; nothing may be thrown
// out; and afterwards the same handle and a fresh one must answer as a clean run. The entries without a
// failure result must allocate nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/alloc_walk.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/tokenizer_params.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

using nolktest::AllocWalk;

using zelktest::kLongBos;
using zelktest::kLongEos;

struct Road {
  const char* name;
  int type;
  tokenizer_param (*params)();
  std::string text;
  int bos_id;  // kLongBos, a text too long to be kept inline
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

const Road kRoads[] = {
    {"llama", 1, zelktest::smallLlamaParams,
     std::string("[|Human|]:hello  w\xc3\xb6rld\\n") + kLongBos + " hello[|AI|]:  ", 265},
    {"byte_level", 0, zelktest::smallByteLevelParams, std::string("ab a") + kLongEos + " ab e\xcc\x81 [|AI|]: b", 1},
};

const auto kAllFlags = static_cast<Prompt_Handing>(7);

class TokenizerAllocFault : public testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    params_ = GetParam().params();
    void* h = open();
    clean_ids_ = ids(h);
    tokenizer_release(&h);
    ASSERT_GT(clean_ids_.size(), 3u);
  }
  void TearDown() override { tokenizer_release(&handle_); }

  void* open() {
    void* h = nullptr;
    EXPECT_EQ(tokenizer_init(&h, GetParam().type, params_), 0);
    return h;
  }
  std::vector<int> ids(void* h) { return tokenize(h, GetParam().text, true, kAllFlags); }

  // A fresh handle answers as a clean run.
  void expectFreshSetUpAnswers() {
    void* h = open();
    if (h == nullptr) return;
    EXPECT_EQ(ids(h), clean_ids_);
    tokenizer_release(&h);
  }

  // A walk of `entry`: every refusal writes the entry's line "<entry>: out of memory".
  AllocWalk walkOf(const std::string& entry) {
    AllocWalk w;
    w.call = std::string(GetParam().name) + " " + entry;
    w.refusal_lines = {entry + ": out of memory"};
    return w;
  }

  tokenizer_param params_;
  std::vector<int> clean_ids_;
  void* handle_ = nullptr;  // the handle a walk uses, released at the end of the test
};

// Also with the C library's own allocations failing (the vocabulary file's FILE among them): an open
// that fails so is refused with "<entry>: out of memory", never reported as a missing file.
TEST_P(TokenizerAllocFault, InitIsRefusedOrWorks) {
  void* const unset = this;
  void* h = unset;
  for (nolktest::FaultReach reach : {nolktest::FaultReach::kProject, nolktest::FaultReach::kWholeProcess}) {
    AllocWalk w = walkOf("tokenizer_init");
    // A vocabulary file not opened for want of memory (its FILE, or the stream's buffer) is refused with
    // the line of the reader that opened it.
    w.refusal_lines.push_back(GetParam().type == 0 ? "load_vocab: out of memory" : "LlamaVocab::load: out of memory");
    if (reach == nolktest::FaultReach::kWholeProcess) {
      w.call += ", whole process";
      w.reach = reach;
    }
    w.prepare = [&] { h = unset; };
    w.run = [&] { return tokenizer_init(&h, GetParam().type, params_); };
    w.refusal_codes = {-1};
    w.kept = nolktest::keep([&] { return h; });  // a refused init leaves the handle as it was
    w.on_success = [&] {
      EXPECT_EQ(ids(h), clean_ids_);
      tokenizer_release(&h);
    };
    w.afterwards = [&] { expectFreshSetUpAnswers(); };
    nolktest::walkAllocationsInBothModes(w);
  }
}

TEST_P(TokenizerAllocFault, TokenizeIsRefusedOrAnswersAsCleanRun) {
  // A fresh handle's first call fills what later calls reuse, so both are walked: the first call on a
  // fresh handle at each point, and a later call on one handle warmed before the walk and used throughout.
  std::vector<int> got;
  for (bool first : {true, false}) {
    AllocWalk w = walkOf("tokenize");
    w.call += first ? ", first call" : ", later call";
    tokenizer_release(&handle_);
    handle_ = open();
    ASSERT_NE(handle_, nullptr);
    if (first) {
      w.prepare = [&] {
        tokenizer_release(&handle_);
        handle_ = open();
      };
    } else {
      ASSERT_EQ(ids(handle_), clean_ids_);
    }
    w.run = [&] {
      got = ids(handle_);
      return got.empty() ? 1 : 0;
    };
    w.on_success = [&] { EXPECT_EQ(got, clean_ids_); };
    w.on_refusal = [&] { expectFreshSetUpAnswers(); };
    w.afterwards = [&] { EXPECT_EQ(ids(handle_), clean_ids_); };
    nolktest::walkAllocationsInBothModes(w);
  }
}

// An entry that gives a text, and what it gives when refused.
struct TextEntry {
  const char* name;
  void (*call)(void* h, int id, std::string& out);
  bool refusal_clears;  // true: a refusal gives the empty text; false: it leaves the output as it was
};

const TextEntry kTextEntries[] = {
    {"token_to_str", [](void* h, int id, std::string& out) { token_to_str(h, id, out); }, true},
    {"id_to_token", [](void* h, int id, std::string& out) { id_to_token(h, id, out); }, false},
    {"get_unk_token", [](void* h, int, std::string& out) { out = get_unk_token(h); }, true},
    {"get_bos_token", [](void* h, int, std::string& out) { out = get_bos_token(h); }, true},
    {"get_eos_token", [](void* h, int, std::string& out) { out = get_eos_token(h); }, true},
    {"get_pad_token", [](void* h, int, std::string& out) { out = get_pad_token(h); }, true},
};

TEST_P(TokenizerAllocFault, TextEntriesAreRefusedOrAnswerAsCleanRun) {
  handle_ = open();
  ASSERT_NE(handle_, nullptr);
  // Short enough to be kept inline, so that each entry's copy into it allocates.
  const std::string kUntouched = "as it was";
  const int id = GetParam().bos_id;
  for (const TextEntry& entry : kTextEntries) {
    std::string clean = kUntouched;
    entry.call(handle_, id, clean);
    std::string got;
    AllocWalk w = walkOf(entry.name);
    w.prepare = [&] { std::string(kUntouched).swap(got); };
    w.run = [&] {
      entry.call(handle_, id, got);
      return got == clean ? 0 : 1;
    };
    w.on_refusal = [&] { EXPECT_EQ(got, entry.refusal_clears ? "" : kUntouched); };
    w.afterwards = [&] {
      std::string again = kUntouched;
      entry.call(handle_, id, again);
      EXPECT_EQ(again, clean);
    };
    // The llama tokenizer knows no token texts by id: its id_to_token leaves the output alone.
    w.allocates_nothing = GetParam().type == 1 && std::string(entry.name) == "id_to_token";
    nolktest::walkAllocationsInBothModes(w);
  }
  std::string bos;
  token_to_str(handle_, id, bos);
  EXPECT_EQ(bos, kLongBos);
  EXPECT_EQ(get_bos_token(handle_), kLongBos);
}

TEST_P(TokenizerAllocFault, EntriesWithoutRefusalAllocateNothing) {
  // vocab_size, the id getters and tokenizer_release have no failure result: they must not allocate.
  const struct {
    const char* name;
    int (*call)(void* h);
  } entries[] = {
      {"vocab_size", [](void* h) { return vocab_size(h); }},
      {"get_unk_token_id", [](void* h) { return get_unk_token_id(h); }},
      {"get_bos_token_id", [](void* h) { return get_bos_token_id(h); }},
      {"get_eos_token_id", [](void* h) { return get_eos_token_id(h); }},
      {"get_pad_token_id", [](void* h) { return get_pad_token_id(h); }},
  };
  handle_ = open();
  ASSERT_NE(handle_, nullptr);
  for (const auto& entry : entries) {
    const int clean = entry.call(handle_);
    int got = 0;
    AllocWalk w = walkOf(entry.name);
    w.run = [&] {
      got = entry.call(handle_);
      return 0;
    };
    w.on_success = [&] { EXPECT_EQ(got, clean); };
    w.allocates_nothing = true;
    nolktest::walkAllocations(w);
  }
  EXPECT_EQ(get_bos_token_id(handle_), GetParam().bos_id);

  AllocWalk release = walkOf("tokenizer_release");
  release.prepare = [&] {
    tokenizer_release(&handle_);
    handle_ = open();
  };
  release.run = [&] {
    tokenizer_release(&handle_);
    return 0;
  };
  release.on_success = [&] { EXPECT_EQ(handle_, nullptr); };
  release.allocates_nothing = true;
  nolktest::walkAllocations(release);
}

INSTANTIATE_TEST_SUITE_P(Roads, TokenizerAllocFault, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
