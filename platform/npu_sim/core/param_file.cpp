#include "core/param_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/sim_state.h"

namespace npu_sim {

uint64_t ParamTensor::bytes() const {
  static const int kSizes[] = {1, 2, 2, 4, 4};
  uint64_t n = dtype >= 0 && dtype < 5 ? kSizes[dtype] : 2;
  for (uint32_t d : dims) n *= d;
  return n;
}

bool parse_param_file(const std::string& path, ParamGraph* out, std::string* error) {
  std::ifstream f;
  if (!open_regular_file(f, path)) {
    *error = "cannot open " + path;
    return false;
  }
  // A line that cannot be held (memory ran out) is the entry's to report, not a file cut short: the
  // stream passes the failure on instead of ending the read quietly.
  f.exceptions(std::ios::badbit);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) lines.push_back(line);
  ParamGraph g;
  unsigned declared_in = 0, declared_out = 0;
  if (lines.size() < 6 || lines[0].rfind("npu_type:", 0) != 0 ||
      lines[2].rfind("graph_name:", 0) != 0 ||
      std::sscanf(lines[4].c_str(), "input_output_num:%u-%u", &declared_in, &declared_out) != 2) {
    *error = path + ": not a graph description";
    return false;
  }
  // A file cut short (or a read that stopped early) lists fewer tensors than its header declares.
  if (f.bad() || (lines.size() - 6) % 7 != 0 || (lines.size() - 6) / 7 != uint64_t{declared_in} + declared_out) {
    *error = path + ": holds " + std::to_string(lines.size() - 6) + " tensor lines for " +
             std::to_string(declared_in) + " inputs and " + std::to_string(declared_out) + " outputs";
    return false;
  }
  g.name = lines[2].substr(11);
  for (size_t at = 6; at + 7 <= lines.size(); at += 7) {
    ParamTensor t;
    char dir[8] = {}, name[256] = {};
    if (std::sscanf(lines[at].c_str(), "***%7s tensor dtype=%d config %255s", dir, &t.dtype, name) != 3 ||
        std::strlen(name) < 3 ||
        std::sscanf(lines[at + 1].c_str(), "dims=%u-%u-%u-%u", &t.dims[0], &t.dims[1], &t.dims[2], &t.dims[3]) != 4 ||
        std::sscanf(lines[at + 4].c_str(), "scale=%f", &t.scale) != 1 ||
        std::sscanf(lines[at + 5].c_str(), "offset=%d", &t.offset) != 1 || lines[at + 6] != "end") {
      *error = path + ": malformed tensor block at line " + std::to_string(at);
      return false;
    }
    for (uint32_t d : t.dims)
      if (d == 0 || d > (1u << 20)) {
        *error = path + ": tensor dimension out of range";
        return false;
      }
    t.name.assign(name, std::strlen(name) - 3);  // the token carries the closing "***"
    (std::strcmp(dir, "input") == 0 ? g.inputs : g.outputs).push_back(t);
  }
  if (g.inputs.size() != declared_in) {
    *error = path + ": declares " + std::to_string(declared_in) + " inputs, lists " + std::to_string(g.inputs.size());
    return false;
  }
  *out = std::move(g);
  return true;
}

}  // namespace npu_sim
