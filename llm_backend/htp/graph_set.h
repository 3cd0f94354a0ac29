// The graph set of an HTP model: which description and weight files make up the model (with the
// context-length variants), the graphs they describe, and the order the graphs run in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm_backend/htp/graph_param.h"

namespace qel {

// Filled by the backend and copied whole into the model context. Names are relative to model_dir.
struct llama_context_config {
  const char* model_dir = nullptr;
  const char* context_suffix = nullptr;  // e.g. "1024c"; empty selects the plain files
  const char* param_files = nullptr;     // ", "-separated, two per part: prefill graph, kv graph
  const char* bin_files = nullptr;       // ", "-separated, one per part
  const char* embedding_table = nullptr;
  const char* embedding_table_alt = nullptr;
  const char* embedding_table_dec = nullptr;
  uint64_t npu_init_size = 0;
  uint64_t npu_shared_slot = 0;
  uint32_t perf_level = 7;
  uint8_t flag = 1;
  uint32_t n_threads = 1;
  uint8_t left_padding = 0;
  int32_t bert_patch_size = 0;
  uint8_t bundle_mode = 0;
  uint8_t zero_copy = 0;
  uint8_t sort_kv_inputs = 0;
  uint8_t sort_kv_outputs = 0;
};

struct graph_set {
  std::vector<std::string> param_paths, bin_paths;
  // Description paths of the 2048, 1024 and 512 context-length variants; all empty unless every
  // part has all three.
  std::vector<std::string> param_paths_2048, param_paths_1024, param_paths_512;
  graph_descriptions graphs;
  std::vector<std::string> prefill_graphs, kv_graphs;  // in run order
};

// A file name of the configuration counts as given when it is neither null nor empty.
inline bool name_given(const char* name) { return name != nullptr && *name != '\0'; }

// Splits at every occurrence of `sep`; empty pieces are kept, the last piece always.
std::vector<std::string> split_string(const std::string& s, const std::string& sep);

// Finds the description and weight files named by `cfg` and parses the descriptions into `set`,
// then classifies and orders the graphs. false on a missing file or a bad description (logged).
bool load_graph_set(const llama_context_config& cfg, graph_set& set);

// Run order of graph names: ascending by the sum of their bytes, ties by name. Names differing only
// in a part digit sort by that digit.
void sort_graph_names(std::vector<std::string>& names);

// True when the NPU wrapper version "a.b.c.d" can deregister inputs alone (1.0.c.d with c, d > 1).
bool version_supports_inputs_only(const char* version);

// The decimal number at the start of the suffix less its last character ("512c" gives 512); 0 when
// empty or not a number.
int ctx_len_from_suffix(const std::string& suffix);

}  // namespace qel
