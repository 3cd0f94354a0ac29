// Mutations of the HTP 3B backend's JSON configuration and of a graph parameter file over the
// simulator's fixture model: init_base, and a step when it initialises, may fail but must not crash,
// trip a sanitizer, throw or take seconds. Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm_backend/htp/htp_3b_backend.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"
#include "tests/support/fuzz/mutator.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_json_config_writer.h"

namespace {

constexpr int kInputs = 400;

struct Model {
  std::string dir;
  npufixture::HtpModelFiles files;
  std::string config;
};

Model writeModel(const std::string& name) {
  Model m{npufixture::fixture_dir(name), {}, {}};
  m.files = npufixture::write_htp_model(m.dir, htptest::model_3b());
  npufixture::write_file(m.dir + "/vocab.bin", htptest::vocab_bytes());
  npufixture::QcomJsonConfig cfg = npufixture::qcom_json_config_for(m.files);
  cfg.added_tokens = std::vector<std::string>{"[|Human|]:", "[|AI|]:"};
  m.config = npufixture::qcom_json(cfg).dump();
  npufixture::write_qcom_json_config(m.dir, npufixture::qcom_json(cfg));
  return m;
}

// Writes `bytes` to `path`, then initialises the backend over `dir` and runs one step when it can.
void initAndStep(const std::string& dir, const std::string& path, const std::string& bytes) {
  npu_sim::reset();
  npufixture::write_file(path, bytes);
  nolktest::LogCapture log;
  qel::HTP3BBackend backend;
  if (backend.init_base(htptest::greedy_params(dir, 1024, 4)) != 0) return;
  std::string out;
  backend.eval("hi", out, true, false);
}

TEST(HtpConfigFuzz, JsonConfiguration) {
  const Model m = writeModel("fuzz_json");
  nolktest::fuzz({m.config}, kInputs, 53, [&](const std::string& bytes) {
    initAndStep(m.dir, m.dir + "/tavrin_qcom_llm_config.json", bytes);
  }, nolktest::Mutation::kJson);
}

TEST(HtpConfigFuzz, GraphParameterFile) {
  const Model m = writeModel("fuzz_param");
  const std::string path = m.files.prefill_params.at(0);
  const std::string seed = npufixture::read_file(path);
  nolktest::fuzz({seed}, kInputs, 54, [&](const std::string& bytes) { initAndStep(m.dir, path, bytes); });
}

}  // namespace
