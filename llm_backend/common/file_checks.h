// Checks on the file names a configuration gives and on the paths the readers open: a configuration
// comes from outside, and a name that resolves to the model folder itself would have the folder read as a
// file.
#pragma once

#include <string>

namespace qel {

// A name of a file inside the model folder: not empty, not absolute, no ".." component, and a last
// component that names a file (not empty and not ".").
bool plain_file_name(const std::string& name);

// True when `path` names a regular file (after links); false for a folder, a device or nothing, with
// errno telling why (EINVAL for what is no regular file).
bool regular_file(const std::string& path);

}  // namespace qel
