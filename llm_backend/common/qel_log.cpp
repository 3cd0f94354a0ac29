#include "llm_backend/common/qel_log.h"

namespace qel {

namespace {
int g_log_threshold = 1;
}

int log_level_get() { return g_log_threshold; }
void log_level_set(int level) { g_log_threshold = level; }

}  // namespace qel
