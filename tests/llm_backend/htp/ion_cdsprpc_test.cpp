// IonBuffer over the platform's rpcmem stand-in: the memory it hands out is shared through the
// descriptor the simulator sees, sized as rounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cdsprpc/rpcmem_record.h"
#include "llm_backend/htp/ion_buffer.h"

namespace qel {
namespace {

TEST(IonOverCdsprpc, BuffersAreSharedMemoryOfTheRoundedSize) {
  ASSERT_EQ(hvx_ion_env_init(CDSPRPC_LIB), 0);
  rpcmem_record before = rpcmem_stats();
  {
    IonBuffer b;
    ASSERT_EQ(b.Alloc(1000), 0);
    rpcmem_record r = rpcmem_stats();
    EXPECT_EQ(r.last_heap, 25);
    EXPECT_EQ(r.last_flags, 1u);
    EXPECT_EQ(r.last_size, 1024);
    EXPECT_EQ(r.live, before.live + 1);
    struct stat st;
    ASSERT_EQ(fstat(b.getFd(), &st), 0);
    EXPECT_EQ(st.st_size, 1024);
    EXPECT_EQ(b.size(), 1000u);
  }
  EXPECT_EQ(rpcmem_stats().live, before.live);
  EXPECT_EQ(rpcmem_stats().bad_frees, before.bad_frees);
  hvx_ion_env_deinit(nullptr);
}

}  // namespace
}  // namespace qel
