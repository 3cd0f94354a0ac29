// The HTP front in records mode, driven by hand: a left-padded prompt, then decode steps whose windows
// advance by moving registered offsets. Expected tokens come from the test's own list of what each row
// must see.
#include <gtest/gtest.h>

#include <cstring>

#include "cdsprpc/rpcmem_record.h"
#include "npu_sim/sim_control.h"
#include "tests/platform/npu_sim/htp_hand_driver.h"
#include "tests/support/json_nesting.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace npusimtest {
namespace {

using npufixture::HtpModelFiles;
using npufixture::HtpModelConfig;

// drive feeds these five tokens to prefill, so prefill_next gets one greedy token per prompt row.
const std::vector<int> kPrompt = {7, 30, 12, 55, 9};

// rc is the first non-zero call result or 0; tokens is the prompt followed by each token generated
// before rc turned non-zero.
struct HtpRun {
  int rc = 0;
  std::vector<int> prefill_next, tokens;
};

// Generates three tokens: the first from prefill's last row, the next two from decode steps that
// each feed back the latest token. With lora set the adapters go on before prefill, and a failed
// apply returns with tokens empty.
HtpRun drive(const HtpModelFiles& files, const HtpModelConfig& cfg, HtpFault fault, bool lora = false) {
  HtpRun run;
  HtpHandDriver driver(files, cfg, fault);
  if (lora && (run.rc = driver.apply_lora()) != 0) return run;
  run.tokens = kPrompt;
  run.rc = driver.prefill(kPrompt, &run.prefill_next);
  if (run.rc == 0) run.tokens.push_back(run.prefill_next.back());
  for (int step = 0; step < 2 && run.rc == 0; ++step) {
    std::vector<int> next;
    run.rc = driver.decode(run.tokens.back(), &next);
    if (run.rc == 0) run.tokens.push_back(next.back());
  }
  return run;
}

// per_head gives each head its own cache tensors; input_ids feeds token ids instead of embedding
// rows.
struct Layout {
  const char* name;
  bool per_head, input_ids;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class HtpHandDriven : public ::testing::TestWithParam<Layout> {};

TEST_P(HtpHandDriven, PrefillAndDecodeSeeExactlyTheirHistory) {
  npu_sim::reset();
  HtpModelConfig cfg;
  cfg.per_head = GetParam().per_head;
  cfg.input_ids = GetParam().input_ids;
  // Each layout writes to its own fixture directory.
  HtpModelFiles files = npufixture::write_htp_model(npufixture::fixture_dir(std::string("htp_") + GetParam().name), cfg);
  HtpRun run = drive(files, cfg, HtpFault::kNone);
  ASSERT_EQ(run.rc, 0) << (npu_sim::errors().empty() ? "" : npu_sim::errors()[0]);
  // Prompt row p must see exactly prompt[0..p]: row 2 predicts from 7, 30 and 12 at positions 0 to
  // 2, so any leak of padding or later columns changes its token.
  for (size_t p = 0; p < kPrompt.size(); ++p)
    EXPECT_EQ(run.prefill_next[p], expected_next(cfg, std::vector<int>(kPrompt.begin(), kPrompt.begin() + p + 1)));
  // Token p follows all p earlier ones: for p = 7 the second decode step must see the prompt and
  // both earlier generated tokens at positions 0 to 6.
  for (size_t p = kPrompt.size(); p < run.tokens.size(); ++p)
    EXPECT_EQ(run.tokens[p], expected_next(cfg, std::vector<int>(run.tokens.begin(), run.tokens.begin() + p)));
  // Two decode steps, each running every part's kv graph once.
  EXPECT_EQ(npu_sim::counters("tlm_kv_2_of_3").executions, 2);
  EXPECT_TRUE(npu_sim::errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, HtpHandDriven,
                         ::testing::Values(Layout{"bundle", false, false}, Layout{"per_head", true, false},
                                           Layout{"input_ids", false, true}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(HtpLora, FilesSaltTheKvGraphsOfTheirOwnPart) {
  npu_sim::reset();
  HtpModelConfig cfg;
  cfg.lora = true;
  HtpModelFiles files = npufixture::write_htp_model(npufixture::fixture_dir("htp_lora"), cfg);
  HtpRun plain = drive(files, cfg, HtpFault::kNone);
  HtpRun adapted = drive(files, cfg, HtpFault::kNone, true);
  ASSERT_EQ(plain.rc, 0);
  ASSERT_EQ(adapted.rc, 0) << (npu_sim::errors().empty() ? "" : npu_sim::errors()[0]);
  // The adapters apply to the kv graphs: the prompt is unchanged, the decoded tokens follow the salts.
  EXPECT_EQ(adapted.prefill_next, plain.prefill_next);
  // Two seed-derived values combined by XOR; the check starts after index 5, whose token comes
  // from prefill, which the adapters leave alone.
  uint64_t salt = (cfg.seed * 1000 + 2) ^ (cfg.seed * 1000 + 3);
  for (size_t p = kPrompt.size() + 1; p < adapted.tokens.size(); ++p)
    EXPECT_EQ(adapted.tokens[p], expected_next(cfg, std::vector<int>(adapted.tokens.begin(), adapted.tokens.begin() + p), salt));
  // A part_shift of 1 hands each part the next part's file, which the front must refuse.
  HtpHandDriver wrong(files, cfg);
  EXPECT_NE(wrong.apply_lora(1), 0);
  EXPECT_TRUE(npu_sim::has_error("LoRA for part 3 applied to part 2"));
}

// A model or LoRA file nested deeper than the simulator follows is refused with its line; up to the
// limit it is read (the deep value sits under a key no check reads).
TEST(HtpFiles, NestingDeeperThanTheLimitIsRefused) {
  npu_sim::reset();
  HtpModelConfig cfg;
  cfg.lora = true;
  HtpModelFiles files = npufixture::write_htp_model(npufixture::fixture_dir("htp_deep"), cfg);
  const std::string model = npufixture::read_file(files.bins[0]), lora = npufixture::read_file(files.loras[0]);
  const std::vector<uint8_t> options = npufixture::htp_load_options(7);
  const char* params[2] = {files.prefill_params[0].c_str(), files.kv_params[0].c_str()};
  int ids[2] = {0, 1};
  uint64_t slot = 0;
  void* plain = nullptr;
  // The deep LoRA files are applied to this plain load; each deep model file gets a load of its
  // own.
  ASSERT_EQ(nolk_npu_init_weights_shared(&plain, files.bins[0].c_str(), 0, params, nullptr, options.data(), ids, 2,
                                         &slot, 0),
            0);
  for (const nolktest::NestingCase& c : nolktest::kNestingCases) {
    SCOPED_TRACE(c.levels);
    // Cleared per case, so the list compared below holds only this case's two lines.
    npu_sim::clear_errors();
    const std::string deep_model = npufixture::fixture_dir("htp_deep") + "/deep_model.bin";
    const std::string deep_lora = npufixture::fixture_dir("htp_deep") + "/deep_lora.bin";
    npufixture::write_file(deep_model, npufixture::with_nesting(model, c.levels));
    npufixture::write_file(deep_lora, npufixture::with_nesting(lora, c.levels));
    void* h = nullptr;
    const int loaded = nolk_npu_init_weights_shared(&h, deep_model.c_str(), 0, params, nullptr, options.data(), ids,
                                                    2, &slot, 0);
    const int applied = nolk_npu_init_apply_lora(plain, 1, deep_lora.c_str(), 0);
    if (c.read) {
      EXPECT_EQ(loaded, 0);
      EXPECT_EQ(applied, 0);
      nolk_npu_deinit_weights_shared(&h);
    } else {
      EXPECT_NE(loaded, 0);
      EXPECT_NE(applied, 0);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(npu_sim::errors(), (std::vector<std::string>{deep_model + ": nests deeper than 32 levels",
                                                              deep_lora + ": nests deeper than 32 levels"}));
    }
  }
  nolk_npu_deinit_weights_shared(&plain);
}

// fault goes into a second run; error is the line that run must record, or null when it must
// succeed with different tokens.
struct HtpControl {
  const char* name;
  HtpFault fault;
  bool strict;
  const char* error;  // null: the run succeeds with other tokens
};

void PrintTo(const HtpControl& c, std::ostream* os) { *os << c.name; }

class HtpNegativeControl : public ::testing::TestWithParam<HtpControl> {};

TEST_P(HtpNegativeControl, FailsOrChangesTheTokens) {
  npu_sim::reset();
  const HtpControl& c = GetParam();
  HtpModelConfig cfg;
  cfg.strict = c.strict;
  HtpModelFiles files = npufixture::write_htp_model(npufixture::fixture_dir(std::string("htp_") + c.name), cfg);
  // The faultless run shows the fixture works before the fault is tried.
  HtpRun good = drive(files, cfg, HtpFault::kNone);
  ASSERT_EQ(good.rc, 0);
  // has_error below then only sees lines from the faulty run.
  npu_sim::clear_errors();
  HtpRun bad = drive(files, cfg, c.fault);
  if (c.error) {
    EXPECT_NE(bad.rc, 0);
    EXPECT_TRUE(npu_sim::has_error(c.error)) << (npu_sim::errors().empty() ? "no error" : npu_sim::errors()[0]);
  } else {
    EXPECT_EQ(bad.rc, 0);
    EXPECT_NE(bad.tokens, good.tokens);
  }
}

// Strict mode refuses the stale offset, lenient mode only gets other tokens, and the -50 mask
// value is refused.
INSTANTIATE_TEST_SUITE_P(
    Faults, HtpNegativeControl,
    ::testing::Values(HtpControl{"stale_offset", HtpFault::kStaleOffset, true, "sees an unwritten window column"},
                      HtpControl{"stale_offset_lenient", HtpFault::kStaleOffset, false, nullptr},
                      HtpControl{"mask_value", HtpFault::kMaskValue, true, "neither visible nor masked"}),
    [](const ::testing::TestParamInfo<HtpControl>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace npusimtest
