#include "llm_backend/apu/apu_memory_pressure.h"

#include <cstdio>

#include "llm_backend/common/file_checks.h"
#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

// Replaces the file's contents with `text`; false when it cannot be opened.
bool write_file(const std::string& path, const char* text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(text, f);
  std::fclose(f);
  return true;
}

}  // namespace

void set_memory_pressure_trigger(const MemoryPressureFiles& files) {
  if (!write_file(files.trigger, "1\n") && !open_out_of_memory("set_memory_pressure_trigger"))
    QEL_LOGE("no trigger file: %s", files.trigger.c_str());
}

void clear_memory_pressure_trigger(const MemoryPressureFiles& files) {
  if (!write_file(files.trigger, "0\n") && !open_out_of_memory("clear_memory_pressure_trigger"))
    QEL_LOGE("no trigger file: %s", files.trigger.c_str());
}

void shrink_zcache(const MemoryPressureFiles& files) {
  if (!write_file(files.shrink, "0_-1\n") && !open_out_of_memory("shrink_zcache"))
    QEL_LOGE("no shrink file: %s", files.shrink.c_str());
}

}  // namespace qel
