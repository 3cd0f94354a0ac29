// The parallel arrays one graph run takes: per input its address, fd, byte offset and byte size, per
// output its address and fd, in the order the graph declares them.
#pragma once

#include <vector>

#include "llm_backend/apu/dmabuf.h"

namespace qel {

class GraphCall {
 public:
  // Appends `size` bytes of `buffer` from byte `offset` on as the next input.
  void input(const DmaBuffer& buffer, int offset, int size);
  // Appends the whole of `buffer` as the next input.
  void input(const DmaBuffer& buffer) { input(buffer, 0, static_cast<int>(buffer.length())); }
  void output(const DmaBuffer& buffer);
  // Runs `graph` on the arrays; false when the run fails.
  bool run(void* graph);

 private:
  std::vector<void*> in_addrs_, out_addrs_;
  std::vector<int> in_fds_, in_offsets_, in_sizes_, out_fds_;
};

}  // namespace qel
