// Reading shared-weights files into mapped buffers while a model loads.
#pragma once

#include <string>

namespace qel {

// Size of the file in bytes, or 0 (with an error line) when it cannot be opened or does not fit the
// 32-bit sizes the loaders use; -1 after "get_file_size: out of memory" when the open failed for want of
// memory, which a caller must not report as a missing file.
int get_file_size(const char* path);

// Body of a loader thread: reads `length` bytes of the file from byte `offset` into dst. A file that
// ends early fills only what it holds. On failure sets *rc to -1; on success leaves *rc untouched, so
// the caller sets it to 0 before starting its threads and tests it after joining them all.
void read_file_region(void* dst, std::string path, int offset, int length, int* rc);

// Fills dst with the first `size` bytes of the file on two threads (the first half and the rest) and
// joins both before returning: 0, or -1 when either thread failed.
int read_file_two_threads(void* dst, const std::string& path, int size);

}  // namespace qel
