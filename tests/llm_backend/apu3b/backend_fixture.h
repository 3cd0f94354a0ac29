// The fixture of the 3B backend tests: a model folder per test, a scripted evaluation, the
// memory-pressure files inside the folder, and the NPU simulator bound once per process.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/npu_calls.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu3b/fake_apu_eval.h"
#include "tests/llm_backend/apu3b/model_dir.h"
#include "tests/support/log_capture.h"

namespace apu3btest {

// A file that cannot be opened reads as "<missing>", so an assertion compares text instead of
// failing on the open.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh model folder named after the test and a fresh shared EvalScript;
// evaluations made through hooks() all write into that one script.
class BackendTest : public ::testing::Test {
 public:
  // Runs once per test suite; if the environment cannot be set up, the suite's tests do not run.
  static void SetUpTestSuite() { ASSERT_TRUE(qel::nolk_env_init(NPU_LIBRARY)); }

  void SetUp() override {
    // The simulator and the output limits are process-wide, so they are reset before each test to
    // keep one test's settings out of the next.
    npu_sim::reset();
    qel::output_reserve = 300;
    qel::max_output_len = 300;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A binary model folder with two graph halves; the memory-pressure trigger and shrink files
    // are placed inside it.
    model_dir_ = apu3btest::bin_model_dir(name, 2);
    files_.trigger = model_dir_ + "/trigger";
    files_.shrink = model_dir_ + "/shrink";
  }

  qel::APUBackend3BHooks hooks() {
    qel::APUBackend3BHooks h;
    auto script = script_;
    // The lambda holds its own copy of the shared pointer, so every evaluation the backend makes,
    // including ones after a reset, records into the same script, and kinds_made shows the order
    // in which they were asked for.
    h.new_eval = [script](qel::APUEvalKind kind) -> qel::APUBaseEval* {
      script->kinds_made.push_back(kind);
      return new FakeEval(script);
    };
    h.memory_pressure = files_;
    return h;
  }

  qel::llm_params params(int n_ctx = 512, int max_output_tokens = 128) {
    qel::llm_params p;
    // The pointer goes into model_dir_'s buffer, so these params stay usable only while the
    // fixture lives and model_dir_ is not reassigned.
    p.model_dir = model_dir_.c_str();
    p.model_variant = "tiny";
    p.seed = 7;
    p.thread_count = 2;
    p.n_ctx = n_ctx;
    p.max_output_tokens = max_output_tokens;
    p.power_level = 100;
    return p;
  }

  // A configured and initialised backend.
  std::unique_ptr<qel::APUBackend3B> started(int n_ctx = 512, int max_output_tokens = 128) {
    auto backend = std::make_unique<qel::APUBackend3B>(hooks());
    nolktest::LogCapture log;
    // The captured log is printed only when init_base fails.
    EXPECT_EQ(backend->init_base(params(n_ctx, max_output_tokens)), 0) << log.dump();
    return backend;
  }

  // Runs forward and returns the pieces the callback saw.
  static std::vector<std::string> run(qel::APUBackend3B& backend, const std::string& prompt, bool add_bos,
                                      int* result = nullptr, std::function<void(size_t)> each = nullptr) {
    std::vector<std::string> pieces;
    const int rc = backend.forward(
        prompt, add_bos,
        [&](const std::string& piece, void*) {
          pieces.push_back(piece);
          // each gets the count of pieces seen so far, for instance to trigger an interrupt after
          // the second one.
          if (each) each(pieces.size());
        },
        nullptr);
    // The return code is optional, so tests that only compare pieces can leave it out.
    if (result) *result = rc;
    return pieces;
  }

  std::string model_dir_;
  qel::MemoryPressureFiles files_;
  std::shared_ptr<apu3btest::EvalScript> script_ = std::make_shared<apu3btest::EvalScript>();
};

}  // namespace apu3btest
