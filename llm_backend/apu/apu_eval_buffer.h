// The dma-buffers the evaluation strategies own: each is unmapped, closed and deleted with its owner.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "llm_backend/apu/dmabuf.h"

namespace qel {

struct DmaBufferRelease {
  void operator()(DmaBuffer* buffer) const;
};
using EvalBuffer = std::unique_ptr<DmaBuffer, DmaBufferRelease>;
using EvalBufferList = std::vector<EvalBuffer>;

// A new buffer of `size` bytes on `heap`, bound to `allocator`, allocated and mapped; null when either
// step fails (the dma-buf routines log why).
EvalBuffer new_eval_buffer(void* allocator, const char* heap, int32_t size);

}  // namespace qel
