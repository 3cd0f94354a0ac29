// The APU front against the independent reference: a hand-driven two-chunk prefill and three decode
// steps must match bit for bit, and planted bookkeeping faults must fail the run or change the logits.
#include <gtest/gtest.h>

#include <functional>

#include "npu_sim/sim_control.h"
#include "tests/platform/npu_sim/apu_hand_driver.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace npusimtest {
namespace {

using npufixture::ApuModelFiles;
using npufixture::ApuModelConfig;
using npufixture::ApuReference;

const std::vector<int> kPrompt = {5, 17, 42, 8, 33, 60};  // two chunks of four rows: 4 + 2 real rows

struct Outcome {
  int rc = 0;
  std::vector<std::vector<int16_t>> logits;  // one row per evaluated position
  std::vector<int> tokens;                   // prompt then the greedy continuation
};

// Two-chunk prefill plus three greedy decode steps.
Outcome drive(const ApuModelFiles& files, const ApuModelConfig& cfg, const ApuReference& ref, Fault fault) {
  Outcome o;
  ApuHandDriver driver(files, cfg, ref, fault);
  o.tokens = kPrompt;
  o.rc = driver.prefill(kPrompt, &o.logits);
  for (int step = 0; step < 3 && o.rc == 0; ++step) {
    o.tokens.push_back(greedy(o.logits.back()));
    o.rc = driver.decode(o.tokens.back(), &o.logits);
  }
  return o;
}

struct Geometry {
  const char* name;
  ApuModelConfig cfg;
};

ApuModelConfig with(std::function<void(ApuModelConfig&)> change) {
  ApuModelConfig s;
  change(s);
  return s;
}

void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

class HandDrivenRun : public ::testing::TestWithParam<Geometry> {};

TEST_P(HandDrivenRun, MatchesReferenceBitExactly) {
  npu_sim::reset();
  const ApuModelConfig& cfg = GetParam().cfg;
  ApuModelFiles files = npufixture::write_apu_model(npufixture::fixture_dir(GetParam().name), cfg);
  ApuReference ref(files, cfg);
  Outcome o = drive(files, cfg, ref, Fault::kNone);
  ASSERT_EQ(o.rc, 0) << (npu_sim::errors().empty() ? "" : npu_sim::errors().front());
  // The greedy continuation of the reference is the same, and every row's logits are identical.
  std::vector<std::vector<int16_t>> expected = ref.logits(o.tokens);
  ASSERT_EQ(o.logits.size(), kPrompt.size() + 3);
  for (size_t p = 0; p < o.logits.size(); ++p) EXPECT_EQ(o.logits[p], expected[p]) << "position " << p;
  for (size_t p = kPrompt.size(); p < o.tokens.size(); ++p)
    EXPECT_EQ(o.tokens[p], greedy(expected[p - 1])) << "position " << p;
  // The last decode read the caches from the offset of its 8 cached positions.
  std::vector<int> offsets = npu_sim::last_input_offsets();
  int first_cache = 2 + cfg.rope_inputs;
  EXPECT_EQ(offsets.at(first_cache), 8 * cfg.hd * 2);
  EXPECT_TRUE(npu_sim::errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, HandDrivenRun,
    ::testing::Values(
        Geometry{"int16_one_part", ApuModelConfig{}},
        Geometry{"fp16_two_parts_split_rope", with([](ApuModelConfig& s) {
                   s.data_type = 1, s.parts = 2, s.layers = 2, s.rope_inputs = 2, s.H = 4, s.seed = 7;
                 })},
        Geometry{"int16_adapters", with([](ApuModelConfig& s) { s.adapter_bytes = {64, 128, 64, 96}; })},
        // Matrix widths and heights that are not whole groups of four rows or columns.
        Geometry{"int16_odd_widths", with([](ApuModelConfig& s) { s.H = 3, s.hd = 6, s.V = 66; })}),
    [](const ::testing::TestParamInfo<Geometry>& info) { return std::string(info.param.name); });

struct Control {
  const char* name;
  Fault fault;
  bool strict;
  const char* error;  // expected error text; null: the run succeeds but the logits differ
  bool adapters = false;
};

void PrintTo(const Control& c, std::ostream* os) { *os << c.name; }

class NegativeControl : public ::testing::TestWithParam<Control> {};

TEST_P(NegativeControl, FailsOrChangesTheLogits) {
  npu_sim::reset();
  const Control& c = GetParam();
  ApuModelConfig cfg;
  cfg.strict = c.strict;
  if (c.adapters) cfg.adapter_bytes = {64, 128, 64, 96};
  ApuModelFiles files = npufixture::write_apu_model(npufixture::fixture_dir(std::string("control_") + c.name), cfg);
  ApuReference ref(files, cfg);
  Outcome good = drive(files, cfg, ref, Fault::kNone);
  ASSERT_EQ(good.rc, 0);
  npu_sim::clear_errors();
  Outcome bad = drive(files, cfg, ref, c.fault);
  if (c.error) {
    EXPECT_NE(bad.rc, 0);
    EXPECT_TRUE(npu_sim::has_error(c.error)) << (npu_sim::errors().empty() ? "no error" : npu_sim::errors()[0]);
  } else {
    EXPECT_EQ(bad.rc, 0);
    EXPECT_NE(bad.logits, good.logits);
    EXPECT_NE(bad.logits, ref.logits(bad.tokens));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NegativeControl,
    ::testing::Values(Control{"off_by_one_row", Fault::kOffByOneRow, true, "sees unwritten cache column"},
                      Control{"off_by_one_row_lenient", Fault::kOffByOneRow, false, nullptr},
                      Control{"wrong_head_stride", Fault::kWrongHeadStride, true, "sees unwritten cache column"},
                      Control{"padding_visible", Fault::kPaddingVisible, true, "sees unwritten cache column"},
                      Control{"wrong_mask_value", Fault::kWrongMaskValue, true, "neither visible nor masked"},
                      Control{"wrong_weights", Fault::kWrongWeights, true, "weights checksum mismatch"},
                      Control{"rope_from_zero", Fault::kRopeFromZero, true, nullptr},
                      Control{"adapters_swapped", Fault::kAdaptersSwapped, true, nullptr, true}),
    [](const ::testing::TestParamInfo<Control>& info) { return std::string(info.param.name); });

TEST(ScriptedMode, EmitsTheScriptByVisibleCount) {
  npu_sim::reset();
  ApuModelConfig cfg;
  cfg.mode = "scripted";
  cfg.script = {20, 21, 22, 23, 24, 25, 26, 27, 28};
  cfg.script_base = 1;  // a row that sees one position emits script[0]
  ApuModelFiles files = npufixture::write_apu_model(npufixture::fixture_dir("scripted"), cfg);
  ApuReference ref(files, cfg);
  Outcome o = drive(files, cfg, ref, Fault::kNone);
  ASSERT_EQ(o.rc, 0);
  for (size_t p = 0; p < o.logits.size(); ++p) EXPECT_EQ(greedy(o.logits[p]), cfg.script[p]) << p;
  EXPECT_EQ(std::vector<int>(o.tokens.begin() + 6, o.tokens.end()), (std::vector<int>{25, 26, 27}));
}

}  // namespace
}  // namespace npusimtest
