#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "nolk_instance.h"

namespace {

TEST(ShippedLibrary, ReportsVersion) {
  NolkLLMInstance instance;
  EXPECT_STREQ(instance.getNolkVersion(), "4.0.0.0");
}

// Internal helpers stay hidden; only the public API is exported.
TEST(ShippedLibrary, ExportsOnlyPublicApi) {
  void* lib = dlopen("libnolk_llm.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "_ZN15NolkLLMInstance14getNolkVersionEv"), nullptr);
  EXPECT_NE(dlsym(lib, "_ZN7nolkllm11getLogLevelEv"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN7nolkllm8logWriteEiPKcS1_z"), nullptr);
  dlclose(lib);
}

}  // namespace
