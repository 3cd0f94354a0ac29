// The kernel's memory-pressure files written around model loading: the zram swap trigger ("1" before
// loading, "0" after) and the zcache shrink request. The paths are fixed on the device; tests pass
// their own.
#pragma once

#include <string>

namespace qel {

struct MemoryPressureFiles {
  std::string trigger = "/sys/block/zram0/gswapd/trigger";
  std::string shrink = "/sys/zcache/shrink";
};

void set_memory_pressure_trigger(const MemoryPressureFiles& files = MemoryPressureFiles());
void clear_memory_pressure_trigger(const MemoryPressureFiles& files = MemoryPressureFiles());
void shrink_zcache(const MemoryPressureFiles& files = MemoryPressureFiles());

}  // namespace qel
