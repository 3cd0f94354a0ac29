// The stand-ins are found at their fixed device paths under the test platform root, and reaching one
// that way gives the very instance the test links (so the control API sees what a backend did).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "cdsprpc/rpcmem_record.h"
#include "npu_sim/apu_front.h"

namespace {

TEST(PlatformRoot, FixedPathsReachTheLinkedStandIns) {
  void* apu = dlopen("/vendor/lib64/libnolk_npu_network_v1.so", RTLD_NOW);
  ASSERT_NE(apu, nullptr) << dlerror();
  EXPECT_EQ(dlsym(apu, "nolk_npu_version"), reinterpret_cast<void*>(&nolk_npu_version));
  void* rpc = dlopen("/vendor/lib64/libcdsprpc.so", RTLD_NOW);
  ASSERT_NE(rpc, nullptr) << dlerror();
  EXPECT_EQ(dlsym(rpc, "rpcmem_alloc"), reinterpret_cast<void*>(&rpcmem_alloc));
  dlclose(apu);
  dlclose(rpc);
}

TEST(PlatformRoot, PerfLockClientLoadsBySoname) {
  void* lib = dlopen("libzelk-kperfd-client.so", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "perf_lock_acq"), nullptr);
  EXPECT_NE(dlsym(lib, "perf_lock_rel"), nullptr);
  dlclose(lib);
}

}  // namespace
