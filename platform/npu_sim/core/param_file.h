// The simulator's own reader of `.param` graph description files (text; npu type 5 blocks with names
// and data types). Only the fields the simulator needs are kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu_sim {

struct ParamTensor {
  std::string name;
  int dtype = 1;
  uint32_t dims[4] = {1, 1, 1, 1};
  float scale = 0;
  int offset = 0;
  uint64_t bytes() const;
};

struct ParamGraph {
  std::string name;
  std::vector<ParamTensor> inputs, outputs;
};

// Parses a whole file; false with `error` on a missing or malformed file.
bool parse_param_file(const std::string& path, ParamGraph* out, std::string* error);

}  // namespace npu_sim
