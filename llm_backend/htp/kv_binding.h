// Points the past-key and past-value tensors of a graph into the KV cache: decode and patch graphs
// read their window from the full-length buffers and write their new rows to the short buffers;
// prefill graphs write theirs straight into the full-length buffers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "llm_backend/htp/io_tensors.h"

namespace qel {

// Cache layers a graph's tensors were bound to. Graphs bind in load order, which need not be the
// order they run in, so the cache update of a graph must use its own range, not a running count.
struct kv_layer_range {
  int32_t in_start = 0, in_layers = 0;  // inputs (decode and patch graphs only)
  int32_t out_start = 0, out_layers = 0;
};

// Copies of the bound tensors per graph, in layer order.
struct kv_bindings {
  std::map<std::string, std::vector<graph_tensor>> kv_key_inputs, kv_value_inputs, kv_key_outputs, kv_value_outputs;
  std::map<std::string, kv_layer_range> layer_ranges;
};

// Binds the KV tensors of `graph` starting at cache layers `in_start` (inputs) and `out_start`
// (outputs) and writes cfg.bundle_mode; `out_layers` receives the layers the outputs cover. 1 when
// every key and value tensor is bound, 0 on a count, size or pattern mismatch (logged).
int bind_kvcache_compact(graph_descriptions& graphs, llama_context_config& cfg, kv_cache* cache, kv_bindings& bound,
                         const std::string& graph, Status status, int32_t in_start, int32_t out_start,
                         int32_t& out_layers);

}  // namespace qel
