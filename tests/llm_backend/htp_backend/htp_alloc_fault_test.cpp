// The HTP backends when memory runs out: every allocation point of the 3B backend's init_base and
// forward (a sample where a call has many) made to fail in turn. Each call answers with its code, no
// exception reaches the caller, no call waits for ever, and a new init_base or llm_reset then gives
// the answer a clean run gives. A context length whose window cannot be held is refused by init_base.
#include <android/log_capture.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/htp/htp_3b_backend.h"
#include "llm_backend/htp/qcom_json_config.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_json_config_writer.h"

namespace {

using nolktest::AllocFault;
using nolktest::FaultMode;
using nolktest::FaultThreads;

constexpr char kPrompt[] = "hello [|AI|]:";
constexpr int kSteps = 3;

std::unique_ptr<qel::LLMBackend> create(int id) { return std::unique_ptr<qel::LLMBackend>(qel::createLLMBackend(id)); }

// Runs `call` on its own thread; a call that has not returned after a minute is a hang, which ends
// the program (the thread cannot be taken back).
template <class Call>
auto bounded(Call call) -> decltype(call()) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "a backend call did not return\n");
    std::_Exit(3);
  }
  return result.get();
}

// The pieces forward streams, joined, or the code it returned.
struct Answer {
  int rc = -1;
  std::string text;
  bool operator==(const Answer& o) const { return rc == o.rc && text == o.text; }
};

Answer answer(qel::LLMBackend& b) {
  Answer a;
  a.rc = b.forward(kPrompt, true, [&](const std::string& s, void*) { a.text += s; }, nullptr);
  return a;
}

// Drops every log line while alive.
struct Silence {
  Silence() { android_log_set_sink([](int, const char*, const char*, void*) {}, nullptr); }
  ~Silence() { android_log_set_sink(nullptr, nullptr); }
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.rc << " \"" << a.text << "\""; }

// A scripted model that answers "ok" and then ends the text.
htptest::ModelDir answering_ok(const std::string& name, npufixture::HtpModelConfig cfg, const char* vocab) {
  cfg.script = {htptest::kBytes + 'o', htptest::kBytes + 'k'};
  cfg.script_base = static_cast<int>(htptest::tokens_of(kPrompt, true).size()) - 1;
  return htptest::write_builtin_model(name, cfg, vocab);
}

class HtpAllocFault : public ::testing::Test {
 protected:
  void SetUp() override {
    npu_sim::reset();
    qel::htp_3b_max_output_len = 300;
  }
};

TEST_F(HtpAllocFault, InitBaseAndForwardOfThe3BBackendAtEveryAllocationPoint) {
  const htptest::ModelDir m = answering_ok("alloc_fault_3b", htptest::model_3b(), "llama-vocab-10w.bin");
  const qel::llm_params p = htptest::greedy_params(m.dir, 1024, kSteps);
  auto clean = create(qel::LLM_BACKEND_HTP_3B);
  ASSERT_EQ(clean->init_base(p), 0);
  const Answer want = answer(*clean);
  ASSERT_EQ(want, (Answer{0, "ok[end of text]"}));
  clean.reset();

  const Silence quiet;  // the refusals log; the walk reads none of it
  // init_base: a refused set-up is followed by a new one on the same backend.
  auto b = create(qel::LLM_BACKEND_HTP_3B);
  const long init_count = nolktest::countAllocations([&] { ASSERT_EQ(b->init_base(p), 0); });
  ASSERT_GT(init_count, 0);
  const std::vector<long> init_points = nolktest::allocationPoints(init_count, 16);
  int refused = 0;
  for (long n : init_points) {
    SCOPED_TRACE("init_base allocation " + std::to_string(n) + " of " + std::to_string(init_count));
    auto fresh = create(qel::LLM_BACKEND_HTP_3B);
    const int rc = bounded([&] {
      AllocFault fault(n);
      return fresh->init_base(p);
    });
    ASSERT_TRUE(rc == 0 || rc == 1) << rc;
    if (rc != 0) {
      ++refused;
      EXPECT_EQ(fresh->forward(kPrompt, true, nullptr, nullptr), qel::LLM_NOT_INITIALISED);
      ASSERT_EQ(fresh->init_base(p), 0);
    }
    EXPECT_EQ(bounded([&] { return answer(*fresh); }), want);
  }
  EXPECT_GT(refused, 0);

  // forward: a refused request is followed by llm_reset and the same request.
  ASSERT_EQ(b->llm_reset(), 0);
  const long forward_count = nolktest::countAllocations([&] { EXPECT_EQ(answer(*b), want); });
  const std::vector<long> forward_points = nolktest::allocationPoints(forward_count, 30);
  refused = 0;
  for (long n : forward_points) {
    SCOPED_TRACE("forward allocation " + std::to_string(n) + " of " + std::to_string(forward_count));
    ASSERT_EQ(b->llm_reset(), 0);
    const Answer got = bounded([&] {
      AllocFault fault(n);
      return answer(*b);
    });
    ASSERT_TRUE(got.rc == 0 || got.rc == qel::LLM_EVAL_FAILED) << got.rc;
    if (got.rc == 0) {
      EXPECT_EQ(got, want);  // what failed was not needed for the answer
      continue;
    }
    ++refused;
    ASSERT_EQ(b->llm_reset(), 0);
    EXPECT_EQ(bounded([&] { return answer(*b); }), want);
  }
  EXPECT_GT(refused, 0);

  // The cache-update jobs allocate on the pool's workers: failures there reach the step that waits.
  for (long n : nolktest::allocationPoints(forward_count, 8)) {
    SCOPED_TRACE("forward allocation " + std::to_string(n) + " on any thread");
    ASSERT_EQ(b->llm_reset(), 0);
    const Answer got = bounded([&] {
      AllocFault fault(n, FaultMode::kOnce, FaultThreads::kEveryThread);
      return answer(*b);
    });
    ASSERT_TRUE(got.rc == 0 || got.rc == qel::LLM_EVAL_FAILED) << got.rc;
    if (got.rc == 0) {
      EXPECT_EQ(got, want);
      continue;
    }
    ASSERT_EQ(b->llm_reset(), 0);
    EXPECT_EQ(bounded([&] { return answer(*b); }), want);
  }
  std::fprintf(stderr, "init_base: %ld allocations, %zu walked; forward: %ld allocations, %zu walked\n",
               init_count, init_points.size(), forward_count, forward_points.size());
}

// The last-tokens window is sized from the host's context length: one that cannot be held is
// refused by init_base, and a set-up with a usable length then answers as a fresh one.
TEST_F(HtpAllocFault, AContextLengthWhoseWindowCannotBeHeldIsRefused) {
  const struct {
    int id;
    htptest::ModelDir model;
  } backends[] = {
      {qel::LLM_BACKEND_HTP_3B, answering_ok("n_ctx_3b", htptest::model_3b(), "llama-vocab-10w.bin")},
      {qel::LLM_BACKEND_HTP_7B, answering_ok("n_ctx_7b", htptest::model_7b(), "llama-7b-vocab-10w-1121.bin")},
  };
  for (const auto& c : backends) {
    SCOPED_TRACE(c.id);
    const qel::llm_params usable = htptest::greedy_params(c.model.dir, 1024, kSteps);
    auto fresh = create(c.id);
    ASSERT_EQ(fresh->init_base(usable), 0);
    const Answer want = answer(*fresh);
    ASSERT_EQ(want, (Answer{0, "ok[end of text]"}));
    fresh.reset();
    for (int n_ctx : {1 << 30, INT_MAX}) {
      SCOPED_TRACE(n_ctx);
      auto b = create(c.id);
      nolktest::LogCapture log;
      {
        nolktest::AllocSizeLimit limit(size_t{1} << 30);
        EXPECT_EQ(bounded([&] { return b->init_base(htptest::greedy_params(c.model.dir, n_ctx, kSteps)); }), 1);
      }
      EXPECT_TRUE(log.contains("init_base: out of memory")) << log.dump();
      EXPECT_EQ(b->forward(kPrompt, true, nullptr, nullptr), qel::LLM_NOT_INITIALISED);
      ASSERT_EQ(b->init_base(usable), 0);
      EXPECT_EQ(answer(*b), want);
    }
  }
}

// The configuration reader asks for memory while it parses, reads and lets the document go: with any one
// allocation failing it gives the whole record or refuses, and never ends the process (the document's
// own teardown allocates). Memory gone for good while the library parses is out of reach: it frees its
// half-built document with that same allocating teardown.
TEST(HtpConfigAllocFault, TheReaderGivesTheRecordOrRefusesAtEveryAllocationPoint) {
  npufixture::QcomJsonConfig cfg;
  cfg.added_tokens = std::vector<std::string>{"[|Human|]", "[|AI|]"};
  cfg.params = std::vector<std::string>{"tlm_1_of_2", "tlm_kv_1_of_2", "tlm_2_of_2", "tlm_kv_2_of_2"};
  cfg.ctx_bins = std::vector<std::string>{"part_1.bin", "part_2.bin"};
  const std::string path =
      npufixture::write_qcom_json_config(npufixture::fixture_dir("htp_config_fault"), npufixture::qcom_json(cfg));
  Silence quiet;
  const qel::qcom_model_config clean = qel::QCOMJsonConfigParser::parseModelConfig(path);
  ASSERT_TRUE(clean.success);
  const long count = nolktest::countAllocations([&] { qel::QCOMJsonConfigParser::parseModelConfig(path); });
  std::printf("parseModelConfig: %ld allocation points walked\n", count);
  for (long point = 1; point <= count; ++point) {
    SCOPED_TRACE(point);
    qel::qcom_model_config c;
    {
      AllocFault fault(point);
      try {
        c = qel::QCOMJsonConfigParser::parseModelConfig(path);
      } catch (const std::bad_alloc&) {
        // The record itself may not be made: the backend's guard refuses init_base then.
        continue;
      }
    }
    if (!c.success) continue;
    EXPECT_EQ(c.param_files, clean.param_files);
    EXPECT_EQ(c.bin_files, clean.bin_files);
    EXPECT_EQ(c.added_tokens, clean.added_tokens);
  }
}

}  // namespace
