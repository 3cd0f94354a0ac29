// Loading the shipped APU library registers the 7B backend with the host under id 0.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "llm_backend/common/llm_backend.h"
#include "qel_base.h"

TEST(Apu7bShippedTest, LoadingTheLibraryRegistersIdZero) {
  EXPECT_EQ(qel::findLLMBackendCreator(qel::LLM_BACKEND_APU_7B), nullptr);
  void* lib = dlopen(QEL_APU_LIBRARY, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_APU_7B));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->init(), 1);  // not configured
  EXPECT_EQ(b->is_llm_env_meet(), 0);
}
