// The exported API when an allocation fails: each allocation point of a call is made to fail in turn
// (every one, or an even sample where a call makes many). The call must return, refused with an error
// line or with the answer of a clean run; nothing may be thrown out; and afterwards the same handle and
// a fresh one must answer as a clean run.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/alloc_fault.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/tokenizer_params.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace {

using nolktest::AllocFault;
using nolktest::FaultMode;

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
constexpr long kMaxPoints = 60;
constexpr long kEveryPoint = std::numeric_limits<long>::max();

// The allocation points of `call`, counted as the walks run it: with its log lines captured.
std::vector<long> pointsOf(const std::function<void()>& call, long max_points) {
  nolktest::LogCapture log;
  return nolktest::allocationPoints(nolktest::countAllocations(call), max_points);
}

// The answers of token_to_str, id_to_token and the four text getters.
using TextAnswers = std::array<std::string, 6>;

class TokenizerAllocFault : public testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    params_ = GetParam().params();
    void* h = open();
    clean_ids_ = tokenize(h, GetParam().text, true, kAllFlags);
    tokenizer_release(&h);
    ASSERT_GT(clean_ids_.size(), 3u);
  }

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

  tokenizer_param params_;
  std::vector<int> clean_ids_;
};

TEST_P(TokenizerAllocFault, InitIsRefusedOrWorks) {
  void* probe = nullptr;
  const std::vector<long> points = pointsOf([&] { tokenizer_init(&probe, GetParam().type, params_); }, kMaxPoints);
  tokenizer_release(&probe);
  ASSERT_GT(points.size(), 10u);
  for (long n : points) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    nolktest::LogCapture log;
    void* const unset = &log;
    void* h = unset;
    int rc = -1;
    {
      AllocFault fault(n);
      EXPECT_NO_THROW(rc = tokenizer_init(&h, GetParam().type, params_));
    }
    if (rc == 0) {
      EXPECT_EQ(ids(h), clean_ids_);
      tokenizer_release(&h);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(h, unset);
      EXPECT_TRUE(log.containsError()) << log.dump();
    }
    expectFreshSetUpAnswers();
  }
}

TEST_P(TokenizerAllocFault, TokenizeIsRefusedOrAnswersAsCleanRun) {
  // A fresh handle's first call fills what later calls reuse, so both are walked: the first call on a
  // fresh handle per point (sampled), and a later call, at every point, on one handle used throughout.
  void* probe = open();
  const std::vector<long> first_points = pointsOf([&] { ids(probe); }, kMaxPoints);
  const std::vector<long> later_points = pointsOf([&] { ids(probe); }, kEveryPoint);
  tokenizer_release(&probe);
  ASSERT_GT(first_points.size(), 10u);
  ASSERT_GT(later_points.size(), 3u);
  void* warm = open();
  ids(warm);
  for (bool first : {true, false}) {
    for (long n : first ? first_points : later_points) {
      SCOPED_TRACE(std::string(first ? "first" : "later") + " call, allocation " + std::to_string(n));
      void* h = first ? open() : warm;
      nolktest::LogCapture log;
      std::vector<int> got;
      {
        AllocFault fault(n);
        EXPECT_NO_THROW(got = ids(h));
      }
      if (got != clean_ids_) {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(log.containsError("tokenize failed")) << log.dump();
        expectFreshSetUpAnswers();
      }
      EXPECT_EQ(ids(h), clean_ids_);
      if (first) tokenizer_release(&h);
    }
  }
  tokenizer_release(&warm);
}

TEST_P(TokenizerAllocFault, TextEntriesAreRefusedOrAnswerAsCleanRun) {
  void* h = open();
  ASSERT_NE(h, nullptr);
  // id_to_token leaves its output alone unless it knows the id: it starts from this text.
  const std::string kUntouched = "left as it was by a refused call";
  const TextAnswers blank{"", kUntouched};
  auto answer = [&](TextAnswers& a) {
    token_to_str(h, GetParam().bos_id, a[0]);
    id_to_token(h, GetParam().bos_id, a[1]);
    a[2] = get_unk_token(h);
    a[3] = get_bos_token(h);
    a[4] = get_eos_token(h);
    a[5] = get_pad_token(h);
  };
  TextAnswers clean = blank;
  answer(clean);
  EXPECT_EQ(clean[0], kLongBos);
  EXPECT_EQ(clean[3], kLongBos);
  TextAnswers counted = blank;
  const std::vector<long> points = pointsOf([&] { answer(counted); }, kMaxPoints);
  ASSERT_GE(points.size(), 5u);
  for (long n : points) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    nolktest::LogCapture log;
    TextAnswers got = blank;
    {
      AllocFault fault(n);
      EXPECT_NO_THROW(answer(got));
    }
    // A refused entry gives the blank answer (the empty text, or id_to_token's output untouched).
    int refusals = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == clean[i]) continue;
      EXPECT_EQ(got[i], blank[i]) << i;
      ++refusals;
    }
    EXPECT_EQ(log.count(" failed: std::bad_alloc"), refusals) << log.dump();
    TextAnswers again = blank;
    answer(again);
    EXPECT_EQ(again, clean);
  }
  tokenizer_release(&h);
}

TEST_P(TokenizerAllocFault, MemoryGoneForGoodIsRefused) {
  // From some point on nothing can be allocated, not even the error line.
  void* probe = open();
  const std::vector<long> tokenize_points = pointsOf([&] { ids(probe); }, 8);
  tokenizer_release(&probe);
  const std::vector<long> init_points = pointsOf([&] { tokenizer_init(&probe, GetParam().type, params_); }, 8);
  tokenizer_release(&probe);
  for (long n : init_points) {
    SCOPED_TRACE("init from allocation " + std::to_string(n));
    nolktest::LogCapture log;
    void* h = nullptr;
    int rc = 0;
    {
      AllocFault fault(n, FaultMode::kFromThenOn);
      EXPECT_NO_THROW(rc = tokenizer_init(&h, GetParam().type, params_));
    }
    if (rc == 0) {
      EXPECT_EQ(ids(h), clean_ids_);
      tokenizer_release(&h);
    }
    EXPECT_EQ(h, nullptr);
  }
  for (long n : tokenize_points) {
    SCOPED_TRACE("tokenize from allocation " + std::to_string(n));
    void* h = open();
    nolktest::LogCapture log;
    std::vector<int> got;
    {
      AllocFault fault(n, FaultMode::kFromThenOn);
      EXPECT_NO_THROW(got = ids(h));
    }
    if (got != clean_ids_) {
      EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(ids(h), clean_ids_);
    tokenizer_release(&h);
  }
  expectFreshSetUpAnswers();
}

TEST_P(TokenizerAllocFault, EntriesWithoutRefusalAllocateNothing) {
  // vocab_size, the id getters and tokenizer_release have no failure result: they must not allocate.
  void* h = open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(nolktest::countAllocations([&] {
              vocab_size(h);
              get_unk_token_id(h);
              get_bos_token_id(h);
              get_eos_token_id(h);
              get_pad_token_id(h);
              tokenizer_release(&h);
            }),
            0);
  EXPECT_EQ(h, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Roads, TokenizerAllocFault, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
