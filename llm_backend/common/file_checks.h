// Checks on the file names a configuration gives: a configuration comes from outside, and a name that
// resolves to the model folder itself would have the folder read as a file.
#pragma once

#include <string>

namespace qel {

// A name of a file inside the model folder: not empty, not absolute, no ".." component, and a last
// component that names a file (not empty and not ".").
bool plain_file_name(const std::string& name);

}  // namespace qel
