// Configurations of the simulator's fixture model found by fuzzing, each of which once read past its
// buffers, overflowed a size or allocated gigabytes: the 3B backend refuses each at init with a code
// and an error line, and no simulator check fails.
#include <gtest/gtest.h>

#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_model_config.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/test_paths.h"

namespace {

class RefusedConfig : public apuevaltest::EvalTest {};

TEST_F(RefusedConfig, StoredConfigurationsAreRefusedAtInit) {
  struct Case {
    const char* file;
    const char* target;  // the name the backend reads it under
    const char* error;
  };
  const Case cases[] = {
      {"apu-config-graph-name-dot.json", qel::kApuJsonConfigName, "Failed to parse config: prompt_models"},
      {"apu-config-hidden-dim-2pow20.json", qel::kApuJsonConfigName, "hidden_dim"},
      {"apu-config-n-layer-huge.json", qel::kApuJsonConfigName, "the key and value caches of 1073741824 layers"},
      {"apu-config-prompt-piece-int-max.json", qel::kApuJsonConfigName, "prompt_piece"},
      {"apu-param-bin-token-piece-int-max.bin", "llama3b_model_param.bin", "param file may error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const apuevaltest::EvalModel model =
        apuevaltest::write_model(std::string("refused_") + c.file, apuevaltest::small_config(2, 1));
    npufixture::write_file(model.dir + "/" + c.target,
                           nolktest::readSourceFile(std::string("tests/llm_backend/apu_eval/data/") + c.file));
    qel::llm_params p;
    p.model_dir = model.dir.c_str();
    p.model_variant = "plain";
    p.thread_count = 1;
    p.n_ctx = model.cfg.ML;
    p.power_level = 100;
    qel::APUBackend3B backend;
    nolktest::LogCapture log;
    EXPECT_NE(backend.init_base(p), 0);
    EXPECT_TRUE(log.containsError(c.error)) << log.dump();
    EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
    EXPECT_EQ(npu_sim::live_handles(), 0);
  }
}

}  // namespace
