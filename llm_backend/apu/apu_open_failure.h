// A file open the C library could not allocate for (errno ENOMEM) is no missing or bad file: the open
// sites then write the out-of-memory line every refusal writes, in place of their own.
#pragma once

namespace qel {

// Call right after a failed open: true, with the line "<entry>: out of memory", when it failed for want
// of memory; false otherwise, leaving the site's own line to be written.
bool open_failed_for_memory(const char* entry) noexcept;

}  // namespace qel
