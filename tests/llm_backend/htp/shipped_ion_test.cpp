// libqel_htp as the host loads it: the ION helpers are public and work through the shipped library;
// the pool, masks, environment and buffer internals stay hidden.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ShippedHtpLibrary, ExportsTheIonHelpers) {
  void* htp = dlopen(QEL_HTP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(htp, nullptr) << dlerror();
  auto init = reinterpret_cast<int (*)(const char*)>(dlsym(htp, "_ZN3qel16hvx_ion_env_initEPKc"));
  auto deinit = reinterpret_cast<void (*)(const char*)>(dlsym(htp, "_ZN3qel18hvx_ion_env_deinitEPKc"));
  auto allocate = reinterpret_cast<void* (*)(uint32_t)>(dlsym(htp, "_ZN3qel23allocate_hvx_ion_bufferEj"));
  auto release = reinterpret_cast<void (*)(void*)>(dlsym(htp, "_ZN3qel19free_hvx_ion_bufferEPv"));
  auto to_fd = reinterpret_cast<int (*)(void*)>(dlsym(htp, "_ZN3qel9ion_to_fdEPv"));
  ASSERT_TRUE(init && deinit && allocate && release && to_fd);

  ASSERT_EQ(init(RPCMEM_PROBE_LIB), 0);
  void* p = allocate(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(to_fd(p), 40);
  release(p);
  deinit(nullptr);
  EXPECT_EQ(allocate(100), nullptr);

  const char* hidden[] = {"_ZN3qel17is_cdsprpc_loadedEv", "_ZN3qel9IonBuffer5AllocEm",
                          "_ZN3qel10ThreadPool5StartEibi", "_ZN3qel23nolk_llm_create_mask_fpESt6vectorIiSaIiEEiiif",
                          "_ZN3qel17nolk_htp_init_envEv"};
  for (const char* name : hidden) EXPECT_EQ(dlsym(htp, name), nullptr) << name;
  dlclose(htp);
}

}  // namespace
