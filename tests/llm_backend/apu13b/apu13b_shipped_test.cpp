// Loading the shipped APU library registers the 13B backend with the host under id 3.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "llm_backend/common/llm_backend.h"
#include "qel_base.h"

TEST(Apu13bShippedTest, LoadingTheLibraryRegistersIdThree) {
  EXPECT_EQ(qel::findLLMBackendCreator(qel::LLM_BACKEND_APU_13B), nullptr);
  void* lib = dlopen(QEL_APU_LIBRARY, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_APU_13B));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->init(), 1);  // not configured
  std::string out;
  EXPECT_EQ(b->eval("hi", out, true, true), 2);
  EXPECT_EQ(b->start_lora(qel::LoRA_config()), 0);
  EXPECT_EQ(b->release(), 0);
}
