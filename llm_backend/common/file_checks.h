// Checks on the file names a configuration gives and on the paths the readers open: a configuration
// comes from outside, and a name that resolves to the model folder itself would have the folder read as a
// file.
#pragma once

#include <string>

namespace qel {

// A name of a file inside the model folder: not empty, not absolute, no ".." component, and a last
// component that names a file (not empty and not ".").
bool plain_file_name(const std::string& name);

// True when `path` names a regular file (after links); false for a folder, a device or nothing. After
// false, errno is the failed look-up's, or 0 for a path that is there but no regular file.
bool regular_file(const std::string& path);

// Called right after an open of a file failed. When it failed for want of memory (errno ENOMEM, as when
// the C library cannot allocate its FILE) it writes "<entry>: out of memory", the line of every entry
// guard, and returns true; for a missing or unreadable file it returns false and the caller says so.
bool open_out_of_memory(const char* entry) noexcept;

}  // namespace qel
