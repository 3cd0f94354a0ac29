#include "llm_backend/common/qel_log.h"

#include <atomic>

namespace qel {

namespace {
// Atomic because worker threads log while the driving thread may reconfigure the backend.
std::atomic<int> g_log_threshold{1};
}  // namespace

int log_level_get() { return g_log_threshold.load(std::memory_order_relaxed); }
void log_level_set(int level) { g_log_threshold.store(level, std::memory_order_relaxed); }

}  // namespace qel
