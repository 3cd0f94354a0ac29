// The configuration reader when memory is gone for good, from each of its allocations on: it refuses (a
// logged failure or std::bad_alloc, which the backend's guard turns into a refused init_base) holding
// nothing, and never ends the process. The document is taken apart without allocating however far the
// parse got.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "llm_backend/htp/qcom_json_config.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_json_config_writer.h"

namespace {

TEST(QcomConfigWalk, MemoryGoneForGoodRefusesHoldingNothing) {
  npufixture::QcomJsonConfig cfg;
  cfg.added_tokens = std::vector<std::string>{"[|Human|]", "[|AI|]"};
  cfg.params = std::vector<std::string>{"tlm_1_of_2", "tlm_kv_1_of_2", "tlm_2_of_2", "tlm_kv_2_of_2"};
  cfg.ctx_bins = std::vector<std::string>{"part_1.bin", "part_2.bin"};
  const std::string path =
      npufixture::write_qcom_json_config(npufixture::fixture_dir("qcom_config_walk"), npufixture::qcom_json(cfg));
  ASSERT_TRUE(qel::QCOMJsonConfigParser::parseModelConfig(path).success);

  nolktest::AllocWalk w;
  w.call = "QCOMJsonConfigParser::parseModelConfig";
  w.run = [&] {
    try {
      return qel::QCOMJsonConfigParser::parseModelConfig(path).success ? 0 : 1;
    } catch (const std::bad_alloc&) {
      return 2;
    }
  };
  w.refusal_codes = {1, 2};
  w.kept = nolktest::keep([] { return nolktest::heldBytes(); });
  w.mode = nolktest::FaultMode::kFromThenOn;
  nolktest::walkAllocations(w);
}

}  // namespace
