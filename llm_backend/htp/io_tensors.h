// The tensors the CPU feeds and reads: one shared buffer per io tensor, the cache geometry taken from
// the attention-mask shape, and the role lists the inference step fills and reads.
#pragma once

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "llm_backend/htp/graph_set.h"
#include "llm_backend/htp/kv_cache.h"

namespace qel {

// Pass of the model: 0 prompt (prefill graphs), 1 decode (kv graphs), 2 prompt in patches.
enum Status : int { kPromptPass = 0, kDecodePass = 1, kPatchPass = 2 };

using hs_pair = std::pair<graph_tensor, graph_tensor>;  // (output of graph k, input of graph k + 1)

// Role lists hold copies of the graph tensors, buffers included.
struct io_tensor_roles {
  std::deque<IonBuffer> io_buffers;  // owned; a deque keeps the tensors' pointers valid as it grows
  std::vector<graph_tensor> input_ids_tensors, lora_alpha_tensors, embedding_inputs, logits_tensors;
  std::map<int, std::vector<graph_tensor>> attention_masks, rope_cos_tensors, rope_sin_tensors;
  std::map<int, std::vector<hs_pair>> hs_pairs;
};

// Gives every io tensor of every graph a buffer of its own (kv tensors get theirs from the cache
// binding) and sets `geometry` (and cfg.bert_patch_size) from the first attention mask. 1 ok, 0 when
// the shared-memory library is not loaded or an allocation fails.
int init_io_tensors(graph_set& set, llama_context_config& cfg, kv_geometry& geometry, io_tensor_roles& roles);

// Sorts the tensors of the prompt pass (prefill graphs) and the decode pass (kv graphs) into their
// roles and pairs the hidden states between consecutive graphs. 0 when token ids would reach the
// graphs both through an embedding table and as an "input_ids" tensor.
int setup_ios(const graph_set& set, const llama_context_config& cfg, io_tensor_roles& roles);

}  // namespace qel
