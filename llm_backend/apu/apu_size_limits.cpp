/*
 * Computes overflow-checked size products and checks cache totals against kMaxCacheBytes.
 */
#include "llm_backend/apu/apu_size_limits.h"

#include "llm_backend/common/qel_log.h"

namespace qel {

int64_t checked_product(std::initializer_list<int64_t> factors) {
  int64_t v = 1;
  for (int64_t f : factors)
    if (f < 0 || __builtin_mul_overflow(v, f, &v)) return INT64_MAX;
  return v;
}

bool cache_bytes_allowed(int64_t layers, int64_t bytes) {
  // `layers` only appears in the log line.
  if (bytes <= kMaxCacheBytes) return true;
  QEL_LOGE("the key and value caches of %lld layers need %lld bytes, more than %lld.", static_cast<long long>(layers),
           static_cast<long long>(bytes), static_cast<long long>(kMaxCacheBytes));
  return false;
}

}  // namespace qel
