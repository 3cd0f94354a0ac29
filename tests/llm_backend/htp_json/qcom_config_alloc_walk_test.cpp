// The configuration reader when memory is gone for good, from each of its allocations on: it refuses (a
// logged failure or std::bad_alloc, which the backend's guard turns into a refused init_base) holding
// nothing, and never ends the process. The document is taken apart without allocating however far the
// parse got. With the C library's own allocations failing too, a file that could not be opened for want
// of memory is reported as memory running out, not as a file that failed to open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm_backend/common/guarded_call.h"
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
  // The backend's guard, as init_base has it: what the reader throws is logged as memory running out.
  w.run = [&] {
    return qel::guard_entry("parseModelConfig", 2,
                            [&] { return qel::QCOMJsonConfigParser::parseModelConfig(path).success ? 0 : 1; });
  };
  w.refusal_codes = {1, 2};
  w.refusal_lines = {"parseModelConfig: out of memory"};
  w.kept = nolktest::keep([] { return nolktest::heldBytes(); });
  w.mode = nolktest::FaultMode::kFromThenOn;
  for (nolktest::FaultReach reach : {nolktest::FaultReach::kProject, nolktest::FaultReach::kWholeProcess}) {
    w.reach = reach;
    nolktest::walkAllocations(w);
  }
}

}  // namespace
