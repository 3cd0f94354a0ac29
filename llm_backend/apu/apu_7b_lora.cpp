// Merged LoRA adapters of the 7B backend: the adapter's own graphs (which take the adapter inputs) and
// one buffer per adapter input, read from the adapter's two merged weights files.
#include <fstream>

#include "llm_backend/apu/apu_7b_backend.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/apu/apu_lora_weights.h"
#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

const char* const kMergedFiles[2] = {"/zelk-qa-rank64_lora_weights_chunk_0_merged.bin",
                                     "/zelk-qa-rank64_lora_weights_chunk_1_merged.bin"};

// Makes the adapter buffers of both halves and reads the merged files into them; false on failure.
bool load_adapter_buffers(apu_llm_context_7b* ctx, const std::string& lora_dir) {
  const apu_model_param_7b& p = ctx->param;
  const size_t size = static_cast<size_t>(p.embedding_len) * p.n_head * 2;
  ctx->adapter_buffer_size = size;
  for (int h = 0; h < 2; ++h) {
    std::vector<DmaBufferPtr>& list = ctx->halves[h].adapters;
    for (int j = 0; j < 2 * p.n_layer; ++j) {
      DmaBufferPtr b(new DmaBuffer);
      b->bind(ctx->allocator->handle());
      if (b->alloc(kDmaHeapUncached, size) != 0 || b->map(size) != 0) return false;
      list.push_back(std::move(b));
    }
  }
  for (int h = 0; h < 2; ++h) {
    std::vector<void*> buffers;
    for (const DmaBufferPtr& b : ctx->halves[h].adapters) buffers.push_back(b->data());
    std::ifstream in;
    load_lora_bin(in, lora_dir + kMergedFiles[h]);
    if (!read_lora_weights(in, buffers, std::vector<size_t>(buffers.size(), size))) return false;
  }
  return true;
}

}  // namespace

void APUBackend7B::drop_adapter() {
  for (apu_half_buffers_7b& hb : ctx_->halves) free_dma_buffers(&hb.adapters);
  ctx_->current_adapter.clear();
}

int APUBackend7B::start_lora(const LoRA_config& lora) {
  return guard_entry("start_lora", LLM_FAILURE, [&]() -> int {
    QEL_LOGD("start lora status.");
    if (!ctx_) return LLM_NOT_INITIALISED;
    if (lora.name.empty() || lora.id < 0) return LLM_LORA_INVALID;
    apu_llm_context_7b* ctx = ctx_.get();
    const LoRA_config& stored = ctx->adapters.emplace(lora.name, lora).first->second;
    n_past_ = stored.id;
    ctx->current_adapter = lora.name;
    // A previous adapter's buffers are replaced, never kept beside the new ones.
    for (apu_half_buffers_7b& hb : ctx->halves) free_dma_buffers(&hb.adapters);
    // A failed switch goes back to the model's own graphs, which run without adapter inputs.
    auto revert = [&]() {
      drop_adapter();
      reload_graphs(ctx->model_dir.c_str());
    };
    if (reload_graphs(stored.lora_dir.c_str()) != 0) {
      QEL_LOGE("%s: nolk_load_model_internal failed", "start_lora");
      revert();
      return LLM_FAILURE;
    }
    if (!load_adapter_buffers(ctx, stored.lora_dir)) {
      QEL_LOGE("%s: lora merge dmabuf alloc error.", "start_lora");
      revert();
      return LLM_LORA_INVALID;
    }
    return LLM_SUCCESS;
  });
}

int APUBackend7B::release_lora(const LoRA_config& lora) {
  return guard_entry("release_lora", LLM_FAILURE, [&]() -> int {
    QEL_LOGD("%s: start release lora\n", "release_lora");
    if (lora.name.empty()) return LLM_LORA_INVALID;
    if (!ctx_ || ctx_->adapters.erase(lora.name) == 0) {
      QEL_LOGE(" lora erase failed");
      return LLM_LORA_NOT_LOADED;
    }
    drop_adapter();
    // The adapter graphs take the adapter inputs; run the model's own graphs again.
    if (reload_graphs(ctx_->model_dir.c_str()) != 0) return LLM_FAILURE;
    QEL_LOGD("%s: release lora success\n", "release_lora");
    return LLM_SUCCESS;
  });
}

}  // namespace qel
