// The HTP 3B backend with a "tavrin_qcom_llm_config.json" in its model folder: the file's lists name the
// model files and the tokenizer's added tokens; a file that is present but broken fails init.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "llm_backend/htp/htp_3b_backend.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_json_config_writer.h"
#include "zelk_tokenizer.h"

namespace {

using htptest::ModelDir;
using nlohmann::json;

std::unique_ptr<qel::HTP3BBackend> start(const ModelDir& m) {
  auto b = std::make_unique<qel::HTP3BBackend>();
  if (b->init_base(htptest::greedy_params(m.dir, 1024, 300)) != 0) return nullptr;
  return b;
}

class HtpJsonTest : public ::testing::Test {
 protected:
  void SetUp() override { npu_sim::reset(); }
};

TEST_F(HtpJsonTest, ConfiguredModelRunsEndToEnd) {
  for (bool added : {true, false}) {
    SCOPED_TRACE(added);
    json config;
    const ModelDir m = htptest::write_json_model(added ? "json_added" : "json_plain", htptest::model_3b(), &config);
    // Without "added_tokens" the tokenizer has no added tokens: the role tags are plain bytes.
    if (!added) config["dialog"]["tokenizer"].erase("added_tokens");
    npufixture::write_qcom_json_config(m.dir, config);
    nolktest::LogCapture log;
    auto b = start(m);
    ASSERT_TRUE(b) << log.dump() << testing::PrintToString(npu_sim::errors());
    EXPECT_TRUE(log.contains("load model config by json file")) << log.dump();
    EXPECT_TRUE(b->context_3b()->config_file_present);

    const std::vector<int> prompt = htptest::tokens_of("hi [|AI|]:", false, added);
    const std::vector<int> want = htptest::reference(m.cfg, prompt, 5);
    std::string out;
    for (int step = 0; step < 5; ++step) {
      ASSERT_EQ(b->eval("hi [|AI|]:", out, step == 0, false), 0) << testing::PrintToString(npu_sim::errors());
      EXPECT_EQ(b->pending_tokens(), std::vector<int>{want[step]}) << "step " << step;
    }
    EXPECT_EQ(b->n_past(), static_cast<int>(prompt.size()) + 4);
  }
}

TEST_F(HtpJsonTest, APresentButUnusableFileFailsInitWithoutFallingBack) {
  // The built-in files are there too: a fall-back would load them.
  const ModelDir builtin = htptest::write_builtin_model("json_broken", htptest::model_3b(), "llama-vocab-10w.bin");
  json config;
  htptest::write_json_model("", htptest::model_3b(), &config, builtin.dir);
  json missing_part = config;
  missing_part["dialog"]["engine"]["model"]["params"][0] = "absent.param";
  json dialog_string = config;
  dialog_string["dialog"] = "text";
  // Found by fuzzing: an empty context-binary name had the model folder read as a file.
  json empty_bin = config;
  json& bins = empty_bin["dialog"]["engine"]["model"]["binary"]["ctx-bins"];
  bins.push_back("");
  const std::string path = builtin.dir + "/tavrin_qcom_llm_config.json";
  const struct {
    std::string text;
    std::string message;
    bool folder;  // a folder under the file's name instead: it opens, so it is present, and is refused
  } cases[] = {
      {config.dump() + "\n// trailing comment\n", "QCOMJsonConfigParser::parseModelConfig() json file parse failed!",
       false},
      {dialog_string.dump(), "Failed to parse config: dialog", false},
      {missing_part.dump(), "failed to load model", false},
      {empty_bin.dump(), "is not a file name in the model directory", false},
      {"", "QCOMJsonConfigParser::parseModelConfig() config file " + path + " open failed!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    npu_sim::reset();
    std::remove(path.c_str());  // a file or an empty folder
    if (c.folder) {
      mkdir(path.c_str(), 0755);
    } else {
      npufixture::write_file(path, c.text);
    }
    nolktest::LogCapture log;
    qel::HTP3BBackend b;
    EXPECT_EQ(b.init_base(htptest::greedy_params(builtin.dir, 1024, 300)), 1);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    EXPECT_TRUE(log.contains("HTP3BBackend::init failed to load model")) << log.dump();
    EXPECT_FALSE(log.contains("load model config by bin file")) << log.dump();
    EXPECT_EQ(b.context(), nullptr);
  }
}

}  // namespace
