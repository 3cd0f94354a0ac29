// Shared set-up of the evaluation-strategy tests: a simulator model in a fresh folder, a 3B context
// bound to the simulator, greedy sampling values, and the logits rows a strategy makes from the
// reference's int16 rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/common/half.h"
#include "llm_backend/common/llm_params_record.h"
#include "tests/support/npu_fixture/apu_model_writer.h"

namespace evaltest {

// Binds the simulator's wrapper stand-in once per process.
class EvalTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  void SetUp() override;

 protected:
  // The model folder of this test, named after it.
  std::string dir();
};

// A context as the backend builds it, with the parts the strategies use: the allocator, a worker pool,
// the generator, the model directory, n_ctx and the configuration's vocabulary size.
std::unique_ptr<qel::apu_llm_context_3b> new_context(const std::string& dir, int n_vocab, int n_ctx = 64);

// Greedy sampling: the first largest logit, no penalty.
qel::llm_params_record greedy_params();

// The half-precision row a strategy converts from an int16 logits row, and its greedy token.
std::vector<qel::half> half_row(const std::vector<int16_t>& row, float output_scale);
int greedy_token(const std::vector<int16_t>& row, float output_scale);

// True when both rows hold the same bits; names the first difference otherwise.
::testing::AssertionResult same_row(const std::vector<qel::half>& want, const qel::half* got);

// The files of a two-part fixture model under the names the binary-configured two-half evaluation
// builds for `variant` in `dir`; with `scrambled` the first decode half exists only as its scrambled
// "encoder" file.
void install_bin_files(const std::string& dir, const npufixture::ApuModelFiles& f, const std::string& variant,
                       bool scrambled);

// Byte offset of the first key-cache input of the last graph run, in cache rows.
int last_cache_offset_rows(int hidden_dim);

}  // namespace evaltest
