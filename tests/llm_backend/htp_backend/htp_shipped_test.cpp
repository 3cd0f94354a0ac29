// The shipped libqel_htp, loaded by path as the host loads it: both creators are registered and a
// whole generation runs through the host under id 12.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "llm_backend/common/llm_backend.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"

TEST(HtpShippedTest, LoadingTheLibraryRegistersBothIdsAndTheHostGenerates) {
  // This is checked before dlopen, so the creators found afterwards can only have come from
  // loading the library.
  EXPECT_EQ(qel::findLLMBackendCreator(qel::LLM_BACKEND_HTP_3B), nullptr);
  void* lib = dlopen(QEL_HTP_LIBRARY, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(qel::findLLMBackendCreator(qel::LLM_BACKEND_HTP_7B), nullptr);
  EXPECT_NE(qel::findLLMBackendCreator(qel::LLM_BACKEND_HTP_3B), nullptr);

  npu_sim::reset();
  npufixture::HtpModelConfig cfg = htptest::model_3b();
  // The model answers "o", then "k", then id 2, which is "</s>"; the host prints that as "[end of
  // text]".
  cfg.script = {htptest::kBytes + 'o', htptest::kBytes + 'k', 2};
  // The script starts at the index of the prompt's last token, which is the token count minus one.
  cfg.script_base = static_cast<int>(htptest::tokens_of("ab", true).size()) - 1;
  const htptest::ModelDir m = htptest::write_builtin_model("shipped", cfg, "llama-vocab-10w.bin");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Standard output is captured and discarded; the answer that is checked is what the host wrote
  // to out.
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel::run_llm_backend(qel::LLM_BACKEND_HTP_3B, htptest::greedy_params(m.dir, 1024, 300), "ab", out), 0)
      << testing::PrintToString(npu_sim::errors());
  testing::internal::GetCapturedStdout();
  std::rewind(out);
  char text[32] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(text, got), "ok[end of text]\n");
  // Every simulator handle opened during the run has been closed again.
  EXPECT_EQ(npu_sim::live_handles(), 0);
}
