// ION environment and IonBuffer against a recording rpcmem library: rounding, use before loading,
// ownership through moves, failures and tear-down order.
#include "llm_backend/htp/ion_buffer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "rpcmem_probe.h"

namespace qel {
namespace {

class IonEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx_ion_env_deinit(nullptr);
    *rpcmem_probe() = rpcmem_probe_record{};
  }
  void TearDown() override { hvx_ion_env_deinit(nullptr); }
  rpcmem_probe_record& probe() { return *rpcmem_probe(); }
};

TEST_F(IonEnvTest, NothingReachesThePlatformBeforeInit) {
  int x = 0;
  EXPECT_FALSE(is_cdsprpc_loaded());
  EXPECT_EQ(allocate_hvx_ion_buffer(128), nullptr);
  EXPECT_EQ(ion_to_fd(&x), -1);
  free_hvx_ion_buffer(&x);
  EXPECT_EQ(probe().allocs, 0);
  EXPECT_EQ(probe().frees, 0);
}

TEST_F(IonEnvTest, InitLoadsOnceAndResolvesTheCalls) {
  nolktest::LogCapture log;
  ASSERT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
  EXPECT_TRUE(is_cdsprpc_loaded());
  EXPECT_TRUE(log.contains(std::string("success to open ") + RPCMEM_PROBE_LIB)) << log.dump();
  // Already loaded: the path is not even looked at.
  EXPECT_EQ(hvx_ion_env_init("/nonexistent/libcdsprpc.so"), 0);
  EXPECT_TRUE(is_cdsprpc_loaded());
  hvx_ion_env_deinit(nullptr);
  EXPECT_FALSE(is_cdsprpc_loaded());
}

// The loader's reason follows the line at once, so that a library that is not there reads apart from
// one the loader had no memory for; without a path nothing is loaded and no earlier reason is repeated.
TEST_F(IonEnvTest, MissingLibraryFailsWithMinusOneAndTheLoadersReason) {
  nolktest::LogCapture log;
  EXPECT_EQ(hvx_ion_env_init("/nonexistent/libcdsprpc.so"), -1);
  const std::vector<std::string> missing = {
      "dlopen /nonexistent/libcdsprpc.so failed!",
      "dlerror: /nonexistent/libcdsprpc.so: cannot open shared object file: No such file or directory"};
  EXPECT_EQ(log.texts(), missing);
  log.clear();
  EXPECT_EQ(hvx_ion_env_init(nullptr), -1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"dlopen  failed!"});
  EXPECT_FALSE(is_cdsprpc_loaded());
}

TEST_F(IonEnvTest, MissingCallUnloadsTheLibraryAndFailsWithMinusTwo) {
  nolktest::LogCapture log;
  EXPECT_EQ(hvx_ion_env_init(RPCMEM_PROBE_WITHOUT_TO_FD_LIB), -2);
  EXPECT_TRUE(log.contains("get dlsym cdsprpc lib fail!")) << log.dump();
  EXPECT_FALSE(is_cdsprpc_loaded());
  EXPECT_EQ(dlopen(RPCMEM_PROBE_WITHOUT_TO_FD_LIB, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(allocate_hvx_ion_buffer(128), nullptr);
  // No partial state: a good library loads afterwards.
  EXPECT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
}

TEST_F(IonEnvTest, SizesRoundUpTo128AndRefuseWhatWouldWrap) {
  ASSERT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
  struct Case {
    uint32_t size;
    int asked;  // size handed to the platform, 0 when it must not be called
  } cases[] = {{1, 128},           {127, 128},          {128, 128},       {129, 256},
               {0x7fffff80u, 0x7fffff80}, {0x7fffff81u, 0}, {0xffffff81u, 0}, {0xffffffffu, 0}};
  for (const Case& c : cases) {
    probe().allocs = 0;
    void* p = allocate_hvx_ion_buffer(c.size);
    if (c.asked == 0) {
      EXPECT_EQ(p, nullptr) << c.size;
      EXPECT_EQ(probe().allocs, 0) << c.size;
      continue;
    }
    EXPECT_EQ(probe().allocs, 1) << c.size;
    EXPECT_EQ(probe().last_size, c.asked) << c.size;
    EXPECT_EQ(probe().last_heap, 25);
    EXPECT_EQ(probe().last_flags, 1u);
    free_hvx_ion_buffer(p);
  }
}

TEST_F(IonEnvTest, BufferBuiltBeforeInitNeverAllocates) {
  IonBuffer early;
  ASSERT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
  nolktest::LogCapture log;
  EXPECT_EQ(early.Alloc(100), -1);
  EXPECT_TRUE(log.contains("Alloc: cdsprpc not initialized, cannot alloc ion buffer")) << log.dump();
  EXPECT_EQ(probe().allocs, 0);
}

TEST_F(IonEnvTest, AllocKeepsTheRequestedSizeAndFreeEmpties) {
  ASSERT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
  IonBuffer b;
  ASSERT_EQ(b.Alloc(100), 0);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(probe().last_size, 128);
  EXPECT_EQ(b.getFd(), 40);
  EXPECT_NE(b.getPtr(), nullptr);

  nolktest::LogCapture log;
  EXPECT_EQ(b.Free(), 0);
  EXPECT_EQ(probe().frees, 1);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.Free(), -1);
  EXPECT_EQ(b.getFd(), -1);
  EXPECT_EQ(b.getPtr(), nullptr);
  EXPECT_EQ(probe().frees, 1);
  EXPECT_TRUE(log.contains("Free: fd_ < 0 or ptr_ is nullptr, cannot free ion buffer")) << log.dump();
  EXPECT_TRUE(log.contains("getFd: ptr_ is nullptr, cannot free ion buffer"));
  EXPECT_TRUE(log.contains("getPtr: ptr_ is nullptr, cannot free ion buffer"));
}

TEST_F(IonEnvTest, AllocFailures) {
  ASSERT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
  nolktest::LogCapture log;
  IonBuffer refused;
  probe().fail_alloc = true;
  EXPECT_EQ(refused.Alloc(300), -1);
  EXPECT_EQ(refused.size(), 300u);
  EXPECT_EQ(refused.getPtr(), nullptr);
  EXPECT_TRUE(log.contains("Alloc: allocate_hvx_ion_buffer return nullptr for 300 bytes allocation"))
      << log.dump();
  probe().fail_alloc = false;

  // Past 32 bits the rounded size would wrap to a tiny allocation.
  IonBuffer huge;
  int before = probe().allocs;
  EXPECT_EQ(huge.Alloc(0x100000000ull), -1);
  EXPECT_EQ(probe().allocs, before);

  // A descriptor the platform cannot give is kept as -1; the memory is still usable.
  probe().no_fd = true;
  IonBuffer nofd;
  EXPECT_EQ(nofd.Alloc(64), 0);
  EXPECT_EQ(nofd.getFd(), -1);
  EXPECT_NE(nofd.getPtr(), nullptr);
}

TEST_F(IonEnvTest, SecondAllocReleasesTheFirst) {
  ASSERT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
  {
    IonBuffer b;
    ASSERT_EQ(b.Alloc(64), 0);
    ASSERT_EQ(b.Alloc(256), 0);
    EXPECT_EQ(probe().frees, 1);
    EXPECT_EQ(b.size(), 256u);
  }
  EXPECT_EQ(probe().frees, 2);
}

TEST_F(IonEnvTest, MovesHandOverOwnership) {
  ASSERT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
  {
    std::vector<IonBuffer> list;
    IonBuffer src;
    ASSERT_EQ(src.Alloc(100), 0);
    void* mem = src.getPtr();
    list.push_back(std::move(src));
    list.emplace_back();  // growth moves the first slot again
    nolktest::LogCapture log;
    EXPECT_EQ(src.getPtr(), nullptr);
    EXPECT_EQ(src.size(), 0u);
    EXPECT_EQ(src.Alloc(8), -1);  // the moved-from buffer is no longer valid
    EXPECT_EQ(list[0].getPtr(), mem);
    EXPECT_EQ(list[0].size(), 100u);

    // Assignment releases what the target held and takes the source's memory.
    IonBuffer other;
    ASSERT_EQ(other.Alloc(32), 0);
    void* other_mem = other.getPtr();
    list[0] = std::move(other);
    EXPECT_EQ(probe().frees, 1);
    EXPECT_EQ(list[0].getPtr(), other_mem);
    EXPECT_EQ(other.getPtr(), nullptr);

    // An empty source leaves the target unchanged.
    list[0] = IonBuffer();
    EXPECT_EQ(list[0].getPtr(), other_mem);
    list[0] = std::move(list[0]);
    EXPECT_EQ(list[0].getPtr(), other_mem);
  }
  EXPECT_EQ(probe().frees, 2);
}

TEST_F(IonEnvTest, BuffersOutlivingTheEnvironmentDoNotCallIt) {
  ASSERT_EQ(hvx_ion_env_init(RPCMEM_PROBE_LIB), 0);
  void* mem = nullptr;
  {
    IonBuffer b;
    ASSERT_EQ(b.Alloc(100), 0);
    mem = b.getPtr();
    hvx_ion_env_deinit("/vendor/lib64/libcdsprpc.so");
  }
  EXPECT_EQ(probe().frees, 0);
  free(mem);  // the probe's memory is plain heap memory
}

}  // namespace
}  // namespace qel
