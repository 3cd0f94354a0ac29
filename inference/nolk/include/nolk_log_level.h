// The engine's global log level, 0 (everything) to 5 (silent); it starts at 3 (warnings and errors).
// Every build stores NolkBuildConfig::log_level in it, and it gates every message of the library, so a
// host may also change it between builds and calls.
#pragma once

#include "nolk_export.h"

namespace nolkllm {

// Address of the global log level.
NOLK_EXPORT int* getLogLevel();

}  // namespace nolkllm
