// A loaded APU graph and its execution with descriptor-backed inputs.
#pragma once

#include <string>

#include "core/graph_desc.h"

namespace npu_sim {

struct ApuGraph {
  std::string name;  // the path, or "<buffer>" for a graph loaded from memory
  GraphDesc desc;
  int power = 0;
};

// One input or output as the caller passed it. size < 0: not given (v1 and v2 forms).
struct ApuBinding {
  int fd = -1;
  int offset = 0;
  int64_t size = -1;
};

// Checks every binding against the graph's contract, maps the buffers and runs the graph. Returns 0
// or a non-zero code after recording the violation.
int run_apu_graph(const ApuGraph& g, const std::vector<ApuBinding>& inputs,
                  const std::vector<ApuBinding>& outputs);

}  // namespace npu_sim
