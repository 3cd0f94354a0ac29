// The whole error lines the engine instance writes as it refuses a call, for the allocation walks.
#pragma once

#include <string>

namespace nolktest {

// "File: inference/nolk/src/nolk_instance.cpp, Func: <entry>() --- <text>".
inline std::string instanceLine(const std::string& entry, const std::string& text) {
  return "File: inference/nolk/src/nolk_instance.cpp, Func: " + entry + "() --- " + text;
}

// The line of an exception caught at the entry: "<entry>: out of memory" after the prefix.
inline std::string outOfMemoryLine(const std::string& entry) { return instanceLine(entry, entry + ": out of memory"); }

}  // namespace nolktest
