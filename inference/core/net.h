// Steps of the net description shared by the classic and LLM build roads.
#pragma once

#include "inference/core/build_record.h"

namespace nolkllm {

// Probes whether a runtime can be created for the record's device type; when none can, warns and
// falls back to the ARM CPU (device type 0).
void getUsableDevice(BuildRecord& record);

}  // namespace nolkllm
