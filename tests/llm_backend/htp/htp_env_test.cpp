// Library-wide HTP environment: start-up values, runtime paths by SoC, the environment's call
// sequences with several backends, and the runtime check. The test runs twice: once on a device root
// holding the shared-memory library and the QNN runtime, once (the WithoutDevice cases) without.
#include "llm_backend/htp/htp_env.h"

#include <gtest/gtest.h>

#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/ion_buffer.h"
#include "npu_env_probe.h"
#include "rpcmem_probe.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

const char kLoadPath[] = "/odm/lib64/npuhw/qnnv3/libQnnHtp.so";
const char kLoadDir[] = "/odm/lib64/aihw";
const std::string kInitCall = std::string("init 3 ") + kLoadPath + " " + kLoadDir;

class HtpEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    npu_env_probe() = NpuEnvProbe{};
    qnn_paths() = {kLoadPath, kLoadDir};
  }
  void TearDown() override {
    npu_env_probe() = NpuEnvProbe{};
    for (int i = 0; i < 3; ++i) nolk_htp_deinit_env();  // no case counts more than two users
    hvx_ion_env_deinit(nullptr);
    log_level_set(1);
  }
  std::vector<std::string>& calls() { return npu_env_probe().calls; }
};

// First in the binary: nothing has touched the values yet.
TEST(HtpEnvAtLoad, TableAndPaths) {
  const std::pair<int, int> table[] = {{0, 0}, {512, 4}, {1024, 2}, {2048, 0}};
  for (const auto& [ctx_len, expected] : table) {
    int id = -1;
    EXPECT_TRUE(base_graph_of_ctx_len(ctx_len, &id)) << ctx_len;
    EXPECT_EQ(id, expected) << ctx_len;
  }
  for (int missing : {1, 256, 4096}) {
    int id = -1;
    EXPECT_FALSE(base_graph_of_ctx_len(missing, &id)) << missing;
    EXPECT_EQ(id, -1) << missing;
  }
  EXPECT_EQ(qnn_paths().library_path, kLoadPath);
  EXPECT_EQ(qnn_paths().directory, kLoadDir);
}

TEST_F(HtpEnv, PathsBySoc) {
  const struct {
    const char* platform;
    const char* dir;
  } cases[] = {
      {"", kLoadDir},
      {"SM8650", "/odm/lib64/npuhw/qnnv3"},
      {"SM8750", "/odm/lib64/npuhw/qnnv3"},
      {"sm8550-ab", "/odm/lib64/npuhw/qnnv3"},
      {"MT6885501", "/odm/lib64/npuhw/qnnv3"},  // plain substring search
      {"SM8450", kLoadDir},
      {"855", kLoadDir},
  };
  for (const auto& c : cases) {
    qnn_paths() = {"/load/time/libQnnHtp.so", kLoadDir};
    select_qnn_paths_by_soc(c.platform);
    EXPECT_EQ(qnn_paths().directory, c.dir) << c.platform;
    EXPECT_EQ(qnn_paths().library_path,
              c.dir == kLoadDir ? "/load/time/libQnnHtp.so" : "/odm/lib64/npuhw/qnnv3/libQnnHtp.so")
        << c.platform;
  }
  // A later platform without a match does not bring the load-time values back.
  select_qnn_paths_by_soc("SM8650");
  select_qnn_paths_by_soc("SM6375");
  EXPECT_EQ(qnn_paths().directory, "/odm/lib64/npuhw/qnnv3");
}

TEST_F(HtpEnv, InitAndDeinitAcrossBackends) {
  nolktest::LogCapture log;
  ASSERT_EQ(nolk_htp_init_env(), 1) << log.dump();
  EXPECT_TRUE(is_cdsprpc_loaded());
  EXPECT_TRUE(log.contains(std::string("nolk_htp_init_env: using ") + kLoadPath + " and " + kLoadDir));
  // A second backend initialises too; releasing one of them keeps the environment for the other.
  ASSERT_EQ(nolk_htp_init_env(), 1);
  EXPECT_EQ(nolk_htp_deinit_env(), 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{kInitCall, kInitCall}));
  EXPECT_TRUE(is_cdsprpc_loaded());
  EXPECT_EQ(nolk_htp_deinit_env(), 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{kInitCall, kInitCall, "deinit"}));
  EXPECT_FALSE(is_cdsprpc_loaded());
  // A release without a matching init touches nothing.
  EXPECT_EQ(nolk_htp_deinit_env(), 1);
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(HtpEnv, SharedMemoryComesFromTheDeviceLibrary) {
  ASSERT_EQ(nolk_htp_init_env(), 1);
  int before = rpcmem_probe()->allocs;
  IonBuffer b;
  ASSERT_EQ(b.Alloc(200), 0);
  EXPECT_EQ(rpcmem_probe()->allocs, before + 1);
  EXPECT_EQ(rpcmem_probe()->last_size, 256);
}

TEST_F(HtpEnv, WrapperRefusals) {
  nolktest::LogCapture log;
  npu_env_probe().init_result = 7;
  EXPECT_EQ(nolk_htp_init_env(), 0);
  EXPECT_TRUE(log.contains("nolk_htp_init_env: nolk_npu_env_init failed, errno: 7")) << log.dump();
  EXPECT_FALSE(is_cdsprpc_loaded());
  EXPECT_EQ(calls(), std::vector<std::string>{kInitCall});

  npu_env_probe().init_result = 0;
  npu_env_probe().deinit_result = 5;
  ASSERT_EQ(nolk_htp_init_env(), 1);
  EXPECT_EQ(nolk_htp_deinit_env(), 0);
  EXPECT_TRUE(log.contains("nolk_htp_deinit_env: nolk_npu_env_deinit failed, errno: 5")) << log.dump();
  EXPECT_TRUE(is_cdsprpc_loaded());  // the shared-memory library stays
}

TEST_F(HtpEnv, RuntimeCheckAcceptsAnyReadableFile) {
  nolktest::LogCapture log;
  EXPECT_EQ(is_llm_7b_qnn_env_meet(), 0);
  EXPECT_TRUE(log.contains("is_llm_7b_qnn_env_meet: has config qnn version to meet llm-7b")) << log.dump();
}

TEST_F(HtpEnv, WithoutDeviceRuntimeCheckFails) {
  nolktest::LogCapture log;
  EXPECT_EQ(is_llm_7b_qnn_env_meet(), -100);
  EXPECT_TRUE(log.contains(std::string("is_llm_7b_qnn_env_meet: ") + kLoadPath + " failed!")) << log.dump();
  EXPECT_TRUE(calls().empty());
}

TEST_F(HtpEnv, WithoutDeviceSharedMemoryFailureUndoesTheWrapper) {
  nolktest::LogCapture log;
  EXPECT_EQ(nolk_htp_init_env(), 0);
  EXPECT_TRUE(log.contains("nolk_htp_init_env: hvx_ion_env_init failed, errno: -1")) << log.dump();
  EXPECT_EQ(calls(), (std::vector<std::string>{kInitCall, "deinit"}));
  EXPECT_EQ(nolk_htp_deinit_env(), 1);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(HtpEnv, WithoutDeviceLevelFiveSilencesTheLibrary) {
  nolktest::LogCapture log;
  log_level_set(5);
  EXPECT_EQ(nolk_htp_init_env(), 0);
  EXPECT_EQ(is_llm_7b_qnn_env_meet(), -100);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
}  // namespace qel
