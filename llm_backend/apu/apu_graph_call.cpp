/*
 * Collects the addresses, fds, offsets and sizes of a graph run's inputs and outputs, in the order
 * they are added, and passes them to the NPU runtime in a single call. Every input and output must
 * be added, in the graph's own order, before run is called.
 */
#include "llm_backend/apu/apu_graph_call.h"

#include "llm_backend/apu/npu_calls.h"

namespace qel {

void GraphCall::input(const DmaBuffer& buffer, int offset, int size) {
  in_addrs_.push_back(buffer.data());
  in_fds_.push_back(buffer.fd());
  in_offsets_.push_back(offset);
  in_sizes_.push_back(size);
}

void GraphCall::output(const DmaBuffer& buffer) {
  out_addrs_.push_back(buffer.data());
  out_fds_.push_back(buffer.fd());
}

bool GraphCall::run(void* graph) {
  return nolk_model_eval_usefd_v3_internal(graph, in_addrs_.data(), in_fds_.data(), in_offsets_.data(),
                                           in_sizes_.data(), out_addrs_.data(), out_fds_.data());
}

}  // namespace qel
