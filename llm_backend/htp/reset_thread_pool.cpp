// Bringing the cache-update jobs to rest when a conversation starts again.
#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/llama_model_context.h"

namespace qel {

void llama_model_context::reset_thread_pool() {
  static const char* kOp = "reset_thread_pool";
  QEL_LOGD("%s: clearing unfinished jobs", kOp);
  if (cfg.bundle_mode && cfg.zero_copy) {
    // Each batch moves its graph's windows: it must finish, not be dropped.
    for (const std::string& graph : graphs.kv_graphs) {
      m_lock.at(graph)->pass();
      QEL_LOGT("%s: graph %s's job finished", kOp, graph.c_str());
    }
  } else {
    pool->Clear();
    pool->WaitForRunningJobs();
    for (auto& entry : pending_jobs) entry.second->store(0);
    for (auto& entry : m_lock) entry.second->open();
  }
  // The next conversation writes every window again.
  for (auto& entry : m_lock) entry.second->clear_failure();
  QEL_LOGD("%s: unfinished jobs cleared", kOp);
}

}  // namespace qel
