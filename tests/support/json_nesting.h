// Documents at the JSON readers' nesting limit and past it, for their tests: each gains a key "extra"
// whose arrays nest the whole document `levels` deep, under a key no reader reads, so that the depth
// alone decides.
#pragma once

#include <string>

namespace nolktest {

struct NestingCase {
  int levels;  // of the whole document
  bool read;   // whether a reader follows it
};
// The deepest document read, the first refused, and one far deeper (which would exhaust the stack if
// it were followed while read or freed).
constexpr NestingCase kNestingCases[] = {{32, true}, {33, false}, {100000, false}};

// `json_object` (the text of an object) with the key "extra" nesting it `levels` deep.
inline std::string withNesting(std::string json_object, int levels) {
  json_object.insert(1, "\"extra\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + ", ");
  return json_object;
}

}  // namespace nolktest
