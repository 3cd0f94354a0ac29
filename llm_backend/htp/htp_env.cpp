#include "llm_backend/htp/htp_env.h"

#include <fstream>

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/ion_buffer.h"
#include "llm_backend/htp/npu_network_api.h"

namespace qel {

namespace {

constexpr int kQnnHtpRuntime = 3;
constexpr char kCdsprpcPath[] = "/vendor/lib64/libcdsprpc.so";
constexpr char kQnnV3Directory[] = "/odm/lib64/npuhw/qnnv3";
constexpr char kQnnLibraryName[] = "libQnnHtp.so";
// SoCs whose runtime lives in the qnnv3 folder, searched in this order.
constexpr const char* kQnnV3Socs[] = {"8750", "8650", "8550"};

// Context length -> base graph id. A constant table: the library builds nothing for it while it loads.
struct CtxLenBaseGraph {
  int ctx_len;
  int base_graph_id;
};
constexpr CtxLenBaseGraph kCtxLenBaseGraphs[] = {{0, 0}, {2048, 0}, {1024, 2}, {512, 4}};

// Backends whose init brought the environment up and that have not released it yet. Releasing one
// backend must not pull the environment from under another.
int g_env_users = 0;

}  // namespace

bool base_graph_of_ctx_len(int ctx_len, int* base_graph_id) {
  for (const CtxLenBaseGraph& entry : kCtxLenBaseGraphs) {
    if (entry.ctx_len == ctx_len) {
      *base_graph_id = entry.base_graph_id;
      return true;
    }
  }
  return false;
}

QnnPaths& qnn_paths() {
  // Built on first use, so start-up code of any file may read it.
  static QnnPaths paths{std::string(kQnnV3Directory) + "/" + kQnnLibraryName, "/odm/lib64/aihw"};
  return paths;
}

void select_qnn_paths_by_soc(const std::string& platform) {
  if (platform.empty()) return;
  for (const char* soc : kQnnV3Socs) {
    if (platform.find(soc) != std::string::npos) {
      qnn_paths().directory = kQnnV3Directory;
      qnn_paths().library_path = qnn_paths().directory + "/" + kQnnLibraryName;
      return;
    }
  }
}

int nolk_htp_init_env() {
  const QnnPaths& paths = qnn_paths();
  int r = nolk_npu_env_unsignedinit(kQnnHtpRuntime, paths.library_path.c_str(), paths.directory.c_str());
  QEL_LOGW("%s: using %s and %s", __func__, paths.library_path.c_str(), paths.directory.c_str());
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_env_init failed, errno: %d", __func__, r);
    return 0;
  }
  r = hvx_ion_env_init(kCdsprpcPath);
  if (r != 0) {
    QEL_LOGE("%s: hvx_ion_env_init failed, errno: %d", __func__, r);
    // No user is counted for a failed init, so nothing would ever take the wrapper down again.
    if (g_env_users == 0) nolk_npu_env_deinit();
    return 0;
  }
  ++g_env_users;
  return 1;
}

int nolk_htp_deinit_env() {
  if (g_env_users == 0) return 1;  // nothing of ours is up
  if (--g_env_users > 0) return 1;
  int r = nolk_npu_env_deinit();
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_env_deinit failed, errno: %d", __func__, r);
    return 0;
  }
  hvx_ion_env_deinit(kCdsprpcPath);
  return 1;
}

int is_llm_7b_qnn_env_meet() {
  const std::string& path = qnn_paths().library_path;
  const nolkfile::Opened opened = input_file_opens(__func__, path);
  if (opened != nolkfile::Opened::kYes) {
    if (opened == nolkfile::Opened::kMissing) QEL_LOGE("%s: %s failed!", __func__, path.c_str());
    return -100;
  }
  QEL_LOGD("%s: has config qnn version to meet llm-7b", __func__);
  return 0;
}

nolkfile::Opened input_file_opens(const char* entry, const std::string& path) noexcept {
  return nolkfile::open_file(entry, log_refused, [&path] { return std::ifstream(path).is_open(); });
}

}  // namespace qel
