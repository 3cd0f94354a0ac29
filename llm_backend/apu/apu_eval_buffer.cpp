/*
 * Creates dma-buffers that are already bound, allocated and mapped, and releases them in reverse,
 * unmapping and closing each before deleting it.
 */
#include "llm_backend/apu/apu_eval_buffer.h"

namespace qel {

EvalBuffer new_eval_buffer(void* allocator, const char* heap, int32_t size) {
  EvalBuffer buffer(new DmaBuffer);
  buffer->bind(allocator);
  if (buffer->alloc(heap, static_cast<size_t>(size)) != 0 || buffer->map(static_cast<size_t>(size)) != 0)
    return nullptr;
  return buffer;
}

void DmaBufferRelease::operator()(DmaBuffer* buffer) const {
  buffer->unmap();
  buffer->close();
  delete buffer;
}

}  // namespace qel
