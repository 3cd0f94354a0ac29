// Graph tensors are recognised by words in their names ("key", "value", "past", ...).
#pragma once

#include <string>

namespace qel {

inline bool contains(const std::string& name, const char* word) { return name.find(word) != std::string::npos; }

}  // namespace qel
