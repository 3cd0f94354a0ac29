/*
 * Tests how a host's llm_params becomes the backend's llm_params_record, both through
 * apu_config_record and through new_params_record with a field mask. distinct_params gives every
 * field a value that differs from its default, so a copied field can be told apart from one left
 * at its default. The two expect_ helpers check two groups of fields: those copied whatever mask
 * is passed, including 0, and those no call copies. The seed cases show that a seed below one is
 * replaced by the current time and that each call logs one debug line. The null-pointer case shows
 * that null strings leave the string defaults in place.
 */
#include "llm_backend/common/llm_params_record.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "llm_backend/common/qel_log.h"
#include "tests/support/log_capture.h"

namespace {

// Every field of the host's record set to a value no default has.
qel::llm_params distinct_params() {
  // The arrays are static, so the char pointers stored in p stay valid after this function
  // returns, when the caller builds a record from them.
  static const char dir[] = "/models/dir";
  static const char variant[] = "2048c";
  static const char other[] = "not read";
  qel::llm_params p;
  p.model_dir = dir;
  // No expectation below reads reserved_8 back from any record.
  p.reserved_8 = other;
  p.model_variant = variant;
  p.seed = 4242;
  p.thread_count = 3;
  p.max_output_tokens = 77;
  p.int_56 = 5;
  p.n_ctx = 1024;
  p.power_level = 55;
  p.flag_68 = 1;
  p.flag_69 = 2;
  p.top_k = 9;
  p.top_p = 0.5f;
  p.temperature = 0.25f;
  p.repeat_penalty = 1.5f;
  p.config_option = 3;
  p.eval_variant = 2;
  // This platform differs from the record default SM8650, so the HTP test can see it copied and
  // the APU test can see it ignored.
  p.platform = "SM8550";
  return p;
}

// These are the twelve numeric fields and model_dir that every copying call below is expected to
// carry over, including the calls with mask 0.
void expect_common_fields_copied(const qel::llm_params_record& r) {
  EXPECT_EQ(r.seed, 4242);
  EXPECT_EQ(r.thread_count, 3);
  EXPECT_EQ(r.max_output_tokens, 77);
  EXPECT_EQ(r.int_56, 5);
  EXPECT_EQ(r.n_ctx, 1024);
  EXPECT_EQ(r.power_level, 55);
  EXPECT_EQ(r.flag_68, 1);
  EXPECT_EQ(r.flag_69, 2);
  EXPECT_EQ(r.top_k, 9);
  EXPECT_EQ(r.top_p, 0.5f);
  EXPECT_EQ(r.temperature, 0.25f);
  EXPECT_EQ(r.repeat_penalty, 1.5f);
  EXPECT_EQ(r.model_dir, "/models/dir");
}

// Fields no config copies keep their defaults.
void expect_uncopied_defaults(const qel::llm_params_record& r) {
  EXPECT_EQ(r.count, 64);
  EXPECT_EQ(r.keep_tokens, 64);
  EXPECT_EQ(r.device, "cpu");
  EXPECT_EQ(r.input_name, "input.1");
  EXPECT_EQ(r.output_name, "MatMul_12");
  EXPECT_EQ(r.ints[0], 6);
  EXPECT_EQ(r.ints[1], 1);
  EXPECT_EQ(r.ints[2], 0);
  EXPECT_EQ(r.cache_variant, "512c");
  EXPECT_EQ(r.int_512, 512);
  EXPECT_TRUE(r.string_1.empty());
  EXPECT_TRUE(r.string_2.empty());
}

// thread_count is only checked to lie in 1..4, not against a fixed value.
TEST(LlmParamsRecord, DefaultsAreTheBackendsOwn) {
  const qel::llm_params_record r;
  EXPECT_EQ(r.seed, -1);
  EXPECT_GE(r.thread_count, 1);
  EXPECT_LE(r.thread_count, 4);
  EXPECT_EQ(r.max_output_tokens, 128);
  EXPECT_EQ(r.power_level, 100);
  EXPECT_EQ(r.top_k, 40);
  EXPECT_EQ(r.top_p, 0.95f);
  EXPECT_EQ(r.temperature, 0.8f);
  EXPECT_EQ(r.repeat_penalty, 1.1f);
  EXPECT_EQ(r.int_56, 8);
  EXPECT_EQ(r.n_ctx, 512);
  EXPECT_EQ(r.model_dir, "/data/local/tmp");
  EXPECT_EQ(r.platform, "SM8650");
  EXPECT_TRUE(r.model_variant.empty());
  EXPECT_TRUE(r.npu_library_path.empty());
  expect_uncopied_defaults(r);
}

TEST(ApuConfigRecord, CopiesExactlyTheListedFields) {
  // The threshold is set to 5 first; the check after the call shows that apu_config_record leaves
  // the log threshold at 1.
  qel::log_level_set(5);
  const auto r = qel::apu_config_record(distinct_params());
  EXPECT_EQ(qel::log_level_get(), 1);
  expect_common_fields_copied(*r);
  EXPECT_EQ(r->model_variant, "2048c");
  EXPECT_EQ(r->config_option, 3);
  EXPECT_EQ(r->eval_variant, 2);
  EXPECT_EQ(r->platform, "SM8650");  // read by the HTP backends only
  // distinct_params sets no library path, yet apu_config_record fills one in; new_params_record
  // with the HTP mask leaves it empty.
  EXPECT_EQ(r->npu_library_path, "/vendor/lib64/libnolk_npu_network_v1.so");
  expect_uncopied_defaults(*r);
}

TEST(ApuConfigRecord, CommonFieldsOnlyLeaveVariantAndOptions) {
  // With mask 0 the common fields are still copied, but model_variant, config_option and
  // eval_variant are not; the library path is still set, so it does not depend on the mask.
  const auto r = qel::apu_config_record(distinct_params(), 0);
  expect_common_fields_copied(*r);
  EXPECT_TRUE(r->model_variant.empty());
  EXPECT_EQ(r->config_option, 0);
  EXPECT_EQ(r->eval_variant, 0);
  EXPECT_EQ(r->npu_library_path, "/vendor/lib64/libnolk_npu_network_v1.so");
}

TEST(NewParamsRecord, HtpFieldsBringThePlatformAndNotTheOptions) {
  const auto r = qel::new_params_record(distinct_params(), qel::kHtpRecordFields);
  expect_common_fields_copied(*r);
  EXPECT_EQ(r->model_variant, "2048c");
  EXPECT_EQ(r->platform, "SM8550");
  EXPECT_EQ(r->config_option, 0);
  EXPECT_EQ(r->eval_variant, 0);
  EXPECT_TRUE(r->npu_library_path.empty());
  expect_uncopied_defaults(*r);
}

TEST(NewParamsRecord, SeedBelowOneBecomesTheCurrentTimeAndIsLogged) {
  qel::log_level_set(1);
  struct Case {
    int seed;
    bool replaced;
  };
  // Seeds 0 and -5 are below one and get replaced; 1 is the smallest seed kept as given.
  for (const Case c : {Case{0, true}, Case{-5, true}, Case{1, false}, Case{123456, false}}) {
    qel::llm_params p;
    p.seed = c.seed;
    nolktest::LogCapture log;
    // The exact second of the replacement is unknown, so it is checked to lie between clock reads
    // taken before and after the call.
    const auto before = static_cast<int>(time(nullptr));
    const auto r = qel::new_params_record(p, 0);
    const auto after = static_cast<int>(time(nullptr));
    if (c.replaced) {
      EXPECT_GE(r->seed, before) << c.seed;
      EXPECT_LE(r->seed, after) << c.seed;
    } else {
      EXPECT_EQ(r->seed, c.seed);
    }
    // There is exactly one line per call, even when the seed is kept, and it prints the seed the
    // record ended with, not the one passed in.
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_DEBUG);
    EXPECT_EQ(log.lines()[0].tag, "_Q_llm_util-");
    EXPECT_EQ(log.lines()[0].text, "config: seed = " + std::to_string(r->seed) + "\n");
  }
}

TEST(NewParamsRecord, ZeroThreadCountIsKeptAndNullStringsKeepDefaults) {
  qel::llm_params p;
  p.thread_count = 0;
  // A null model_dir and a null model_variant are skipped rather than copied, so the record keeps
  // /data/local/tmp and an empty variant.
  p.model_dir = nullptr;
  p.model_variant = nullptr;
  const auto r = qel::new_params_record(p, qel::kApuRecordFields);
  // A thread count of 0 is copied as is and not replaced by the default.
  EXPECT_EQ(r->thread_count, 0);
  EXPECT_EQ(r->model_dir, "/data/local/tmp");
  EXPECT_TRUE(r->model_variant.empty());
}

}  // namespace
