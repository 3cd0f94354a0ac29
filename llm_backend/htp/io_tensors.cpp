/*
 * Gives graph io tensors their buffers and sorts them into the roles an inference pass writes and
 * reads. init_io_tensors walks every graph's inputs and outputs. It gives each tensor whose name
 * holds one of a fixed set of words a buffer of its own size, and reads the cache length and patch
 * size from the first attention mask. setup_ios then copies the tensors into role lists for each
 * pass and pairs each graph's hidden-state output with the next graph's input. setup_ios must run
 * after init_io_tensors, because the copies carry the buffer pointers set there and it reads the
 * patch size found there.
 */
#include "llm_backend/htp/io_tensors.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "llm_backend/htp/elapsed_ms.h"
#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/tensor_name.h"

namespace qel {

namespace {

// Only tensors whose names contain one of these words get a buffer, and "Add" also matches any
// longer name that contains it.
bool has_io_buffer(const std::string& name) {
  for (const char* word : {"input_ids", "attention_mask", "position_ids", "Add", "logits", "layernorm", "lora_alpha"}) {
    if (contains(name, word)) return true;
  }
  return false;
}

void take_geometry(const graph_tensor& mask, llama_context_config& cfg, kv_geometry& geometry) {
  // Both lengths are the mask's column count.
  geometry.max_sqlen = geometry.max_cache_len = static_cast<int32_t>(mask.dims[3]);
  geometry.zero_copy = cfg.zero_copy;
  QEL_LOGT("%s: max_cache_len: %d", "init_io_tensors", geometry.max_cache_len);
  // A mask whose row count is neither 1 nor its column count belongs to patches: [1, 1, 16, 128]
  // sets patch size 16. Masks with 1 or 128 rows leave bert_patch_size as it was.
  if (mask.dims[2] != 1 && mask.dims[2] != mask.dims[3]) {
    cfg.bert_patch_size = geometry.short_len = static_cast<int32_t>(mask.dims[2]);
    QEL_LOGT("%s: bert_patch size: %d", "init_io_tensors", cfg.bert_patch_size);
  }
}

bool give_buffer(graph_tensor& t, io_tensor_roles& roles) {
  // Each tensor gets a buffer of exactly its own size, kept in roles.io_buffers, at offset 0. A
  // failed Alloc leaves the tensor without a buffer.
  const uint64_t size = tensor_bytes(t);
  roles.io_buffers.emplace_back();
  if (roles.io_buffers.back().Alloc(size) != 0) {
    // Sizes past 32 bits show as the largest the message can hold, not wrapped to a small one.
    const unsigned shown = size > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(size);
    QEL_LOGE("%s: failed to allocate %u bytes ion-buffer for tensor-%s", "init_io_tensors", shown, t.name.c_str());
    return false;
  }
  t.buffer = &roles.io_buffers.back();
  t.buffer_offset = 0;
  return true;
}

// -1 stands in the trace lines for a tensor with no buffer.
int fd_of(const graph_tensor& t) { return t.buffer != nullptr ? t.buffer->getFd() : -1; }

// Sorts one pass's io tensors into their roles; false when two consecutive graphs of the pass have no
// hidden state to hand on (the later graph would run on a stale one).
bool sort_pass(const graph_set& set, const std::vector<std::string>& graphs, int status, const char* hidden_word,
               io_tensor_roles& roles) {
  QEL_LOGD("%s: setting up status: %d", "setup_ios", status);
  std::vector<graph_tensor> in_hs, out_hs;
  // Records, per graph, whether it added at least one hidden-state input or output; neighbouring
  // graphs are checked below.
  std::vector<bool> has_in(graphs.size()), has_out(graphs.size());
  for (size_t g = 0; g < graphs.size(); ++g) {
    const std::string& graph = graphs[g];
    const size_t ins = in_hs.size(), outs = out_hs.size();
    auto in = set.graphs.input_tensors.find(graph);
    if (in != set.graphs.input_tensors.end()) {
      for (const graph_tensor& t : in->second) {
        // The first match wins, so each name is filed once. With hidden_word "Add", a norm_Add
        // name is taken as a hidden state before the norm check.
        const std::string& n = t.name;
        if (contains(n, "input_ids")) {
          roles.input_ids_tensors.push_back(t);
        } else if (contains(n, "lora_alpha")) {
          roles.lora_alpha_tensors.push_back(t);
        } else if (contains(n, "attention_mask")) {
          roles.attention_masks[status].push_back(t);
        } else if (contains(n, "position_ids_cos")) {
          roles.rope_cos_tensors[status].push_back(t);
        } else if (contains(n, "position_ids_sin")) {
          roles.rope_sin_tensors[status].push_back(t);
        } else if (contains(n, hidden_word)) {
          in_hs.push_back(t);
        } else if (contains(n, "norm_Add") || contains(n, "layernorm")) {
          roles.embedding_inputs.push_back(t);
        }
      }
    }
    auto out = set.graphs.output_tensors.find(graph);
    if (out != set.graphs.output_tensors.end()) {
      for (const graph_tensor& t : out->second) {
        // Any output name containing Add counts as a hidden-state output, whatever hidden_word is.
        if (contains(t.name, "Add")) {
          out_hs.push_back(t);
        } else if (contains(t.name, "logits")) {
          roles.logits_tensors.push_back(t);
        }
      }
    }
    has_in[g] = in_hs.size() > ins;
    has_out[g] = out_hs.size() > outs;
  }
  for (size_t g = 0; g + 1 < graphs.size(); ++g) {
    if (!has_out[g] || !has_in[g + 1]) {
      QEL_LOGE("%s: no hidden-state pair between graph %s and graph %s", "setup_ios", graphs[g].c_str(),
               graphs[g + 1].c_str());
      return false;
    }
  }
  // Pairs are matched by position over the whole pass, not per graph. Pair k lines up with graphs
  // k and k + 1 only when each graph adds one output and the next graph one input; surplus tensors
  // on either side stay unpaired.
  for (size_t k = 0; k < out_hs.size() && k < in_hs.size(); ++k) {
    const graph_tensor& o = out_hs[k];
    const graph_tensor& i = in_hs[k];
    QEL_LOGT("%s: output hs %s (fd: %d) - scale %f - offset %d | input hs %s (fd: %d) - scale %f - offset %d",
             "setup_ios", o.name.c_str(), fd_of(o), o.scale, o.offset, i.name.c_str(), fd_of(i), i.scale, i.offset);
    roles.hs_pairs[status].emplace_back(o, i);
  }
  return true;
}

}  // namespace

int init_io_tensors(graph_set& set, llama_context_config& cfg, kv_geometry& geometry, io_tensor_roles& roles) {
  const auto start = clock_type::now();
  QEL_LOGT("%s: initializing input-output tensors with ion-buffer", "init_io_tensors");
  if (!is_cdsprpc_loaded()) {
    QEL_LOGE("%s: libcdsprpc.so not loaded", "init_io_tensors");
    return 0;
  }
  bool mask_seen = false;
  for (const std::string& graph : set.graphs.graph_names) {
    QEL_LOGD("%s: graph %s", "init_io_tensors", graph.c_str());
    for (auto* lists : {&set.graphs.input_tensors, &set.graphs.output_tensors}) {
      auto it = lists->find(graph);
      if (it == lists->end()) continue;
      for (graph_tensor& t : it->second) {
        // A graph described by several files is walked once per file name; its tensors once.
        if (t.buffer != nullptr || !has_io_buffer(t.name)) continue;
        // Only the first mask seen, in graph order, sets the geometry.
        if (!mask_seen && contains(t.name, "attention_mask")) {
          take_geometry(t, cfg, geometry);
          mask_seen = true;
        }
        // Stops at the first failed allocation; buffers already given stay in roles.io_buffers.
        if (!give_buffer(t, roles)) return 0;
      }
    }
  }
  QEL_LOGD("%s: finished", "init_io_tensors");
  QEL_LOGT("%s: total time: %f ms", "init_io_tensors", ms_since(start));
  return 1;
}

int setup_ios(const graph_set& set, const llama_context_config& cfg, io_tensor_roles& roles) {
  const auto start = clock_type::now();
  QEL_LOGT("%s: setting up context buffer", "setup_ios");
  const bool with_table = name_given(cfg.embedding_table);
  // With an embedding table, the hidden-state word narrows to Add_output_0.
  const char* hidden_word = with_table ? "Add_output_0" : "Add";
  // Prefill graphs are filed under kPatchPass when init_io_tensors found a patch size, else under
  // kPromptPass. Prefill tensors are collected before kv ones, which makes input-id index 0 the
  // prefill pass's and index 1 the decode pass's.
  if (!sort_pass(set, set.prefill_graphs, cfg.bert_patch_size != 0 ? kPatchPass : kPromptPass, hidden_word, roles) ||
      !sort_pass(set, set.kv_graphs, kDecodePass, hidden_word, roles)) {
    return 0;
  }
  // An embedding table and an input-id tensor cannot both be present.
  if (with_table && !roles.input_ids_tensors.empty()) {
    QEL_LOGE("%s: using embedding table is conflicting with using embedding model", "setup_ios");
    return 0;
  }
  QEL_LOGD("%s: finished", "setup_ios");
  QEL_LOGT("%s: total time: %f ms", "setup_ios", ms_since(start));
  return 1;
}

}  // namespace qel
