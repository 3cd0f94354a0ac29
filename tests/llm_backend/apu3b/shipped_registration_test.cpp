// The shipped library as the host loads it: loading registers the 3B creator under id 2, and the host
// drives the backend it creates only through the interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "llm_backend/common/llm_backend.h"
#include "qel_base.h"
#include "tests/support/log_capture.h"

TEST(ShippedApu3B, LoadingRegistersTheCreator) {
  EXPECT_EQ(qel::findLLMBackendCreator(qel::LLM_BACKEND_APU_3B), nullptr);
  void* library = dlopen(QEL_APU_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const std::vector<int> ids = qel::registeredLLMBackendIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), qel::LLM_BACKEND_APU_3B), ids.end());

  nolktest::LogCapture log;
  std::unique_ptr<qel::LLMBackend> backend(qel::createLLMBackend(qel::LLM_BACKEND_APU_3B));
  ASSERT_NE(backend, nullptr);
  EXPECT_TRUE(log.contains("llm mtk apu sdk version_1.0.0.3")) << log.dump();
  EXPECT_EQ(backend->is_llm_env_meet(), 0);
  EXPECT_EQ(backend->init(), 1);
  EXPECT_TRUE(log.contains("params ptr is null, please set config first.")) << log.dump();
  std::string out;
  EXPECT_EQ(backend->eval("hi", out, true, true), 2);
  EXPECT_EQ(backend->release(), 0);
  // The host keeps the creators for the life of the process: the library stays loaded.
}
