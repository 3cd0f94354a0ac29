// LoRA files on the graphs, and the return of io registrations and zero-copy offsets to their state
// after loading when a conversation starts again.
#include <chrono>

#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/llama_model_context.h"

namespace qel {

int llama_model_context::apply_lora(const std::vector<std::string>& lora_paths) {
  const std::vector<std::string>* lists[2] = {&graphs.prefill_graphs, &graphs.kv_graphs};
  for (int idx = 0; idx < 2; ++idx) {
    for (size_t i = 0; i < lists[idx]->size(); ++i) {
      const std::string& graph = (*lists[idx])[i];
      const auto model = model_by_graph.find(graph);
      if (model == model_by_graph.end() || model->second->init_apply_lora(idx, lora_paths, i) != 1) {
        QEL_LOGE("%s: graph %s forward inference failed", "apply_lora", graph.c_str());
        return 0;
      }
    }
  }
  lora_alpha = 2;
  return 1;
}

bool llama_model_context::shifted_input(const graph_tensor& t) {
  return t.name.find("past_key") != std::string::npos || t.name.find("past_value") != std::string::npos;
}

void llama_model_context::reset_model_tensors() {
  static const char* kOp = "reset_model_tensors";
  const auto start = std::chrono::steady_clock::now();
  QEL_LOGI("%s: reset model tensors to default state", kOp);
  if (cfg.bundle_mode && cfg.zero_copy && cache_ != nullptr) {
    for (const std::string& graph : graphs.kv_graphs) {
      const auto loaded = loaded_offsets_.find(graph);
      const auto inputs = graphs.graphs.input_tensors.find(graph);
      if (loaded == loaded_offsets_.end() || inputs == graphs.graphs.input_tensors.end() ||
          loaded->second.size() != inputs->second.size())
        continue;
      for (size_t i = 0; i < inputs->second.size(); ++i) {
        if (shifted_input(inputs->second[i])) inputs->second[i].buffer_offset = loaded->second[i];
      }
    }
    shift_total = 0;
  }
  // The registration returns to the prefill graphs, as after loading.
  if (use_pair(0, kOp) != 1) return;
  QEL_LOGD("%s: success", kOp);
  QEL_LOGT("%s: total time: %f ms", kOp,
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace qel
