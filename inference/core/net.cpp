/*
 * Holds NetInfo's constructor and destructor and the device probe, which creates a runtime for the
 * record only to see whether one can be made, and drops it at once.
 */
#include "inference/core/net.h"

#include <memory>

#include "inference/core/llm/llm_net.h"
#include "base/log/nolk_log.h"
#include "inference/core/runtime.h"

namespace nolkllm {

NetInfo::NetInfo() = default;
NetInfo::~NetInfo() = default;

void getUsableDevice(BuildRecord& record) {
  std::unique_ptr<Runtime> probe(create(record));
  if (!probe) {
    NOLK_LOGW("Check runtime failed, use NOLK_ARM_CPU instead.");
    record.device_type = NOLK_ARM_CPU;
  }
}

}  // namespace nolkllm
