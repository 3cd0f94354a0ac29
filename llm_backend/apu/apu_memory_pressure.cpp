/*
 * Writes fixed text into kernel memory-pressure control files through write_file, logging when a
 * file is missing.
 */
#include "llm_backend/apu/apu_memory_pressure.h"

#include <cstdio>

#include "base/file/open_file.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

// Replaces the file's contents with `text`; an open that failed for want of memory has written
// "<entry>: out of memory".
nolkfile::Opened write_file(const char* entry, const std::string& path, const char* text) {
  FILE* f = nullptr;
  // The lambda opens for writing with truncation; f, captured by reference, is closed only when
  // that open succeeded, and the Opened result is returned either way.
  const nolkfile::Opened opened = nolkfile::open_file(entry, log_refused, [&] {
    f = std::fopen(path.c_str(), "w");
    return f != nullptr;
  });
  if (f != nullptr) {
    std::fputs(text, f);
    std::fclose(f);
  }
  return opened;
}

// Callers log only this outcome; other failed opens get no message here.
constexpr nolkfile::Opened kMissing = nolkfile::Opened::kMissing;

}  // namespace

void set_memory_pressure_trigger(const MemoryPressureFiles& files) {
  if (write_file("set_memory_pressure_trigger", files.trigger, "1\n") == kMissing)
    QEL_LOGE("no trigger file: %s", files.trigger.c_str());
}

void clear_memory_pressure_trigger(const MemoryPressureFiles& files) {
  if (write_file("clear_memory_pressure_trigger", files.trigger, "0\n") == kMissing)
    QEL_LOGE("no trigger file: %s", files.trigger.c_str());
}

void shrink_zcache(const MemoryPressureFiles& files) {
  if (write_file("shrink_zcache", files.shrink, "0_-1\n") == kMissing)
    QEL_LOGE("no shrink file: %s", files.shrink.c_str());
}

}  // namespace qel
