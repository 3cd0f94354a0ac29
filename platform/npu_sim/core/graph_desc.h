// Descriptor of one compiled APU graph (the JSON after the graph magic).
//
// Keys: "mode" ("decoder" computes a tiny quantised decoder; "scripted" computes the same and then
// replaces the logits by a one-hot row of "script"[visible count - "script_base"], "eos_id" past its
// end), "part" / "parts" (which slice of the model; part 0 takes embeddings, the last one writes
// logits), "layers" [first global layer, count], "rows", "E", "H", "hd", "ML", "V", "data_type"
// (1 fp16, 2 int16: the type of X, hidden state, mask, RoPE and caches), "rope_inputs" (1: cos blocks
// of all rows then sin blocks; 2: cos and sin as two inputs), "embedding_scale", "hidden_scale",
// "kv_scale", "output_scale" (int16 value = real value x scale; logits = real / output_scale),
// "adapter_bytes" [one size per adapter input], "mask_bytes" (mask input length when the caller's
// buffer is larger than rows x (ML + rows) elements), "weights_crc" (the shared weights the graph was
// compiled with) and "strict" (default true; false only for speculative draft graphs, where a visible
// never-written cache column is skipped instead of failing the run) and "io" ("logits_only": a graph
// without layers or weights, below).
//
// Input order: 0 X (or hidden state), 1 mask, 2 RoPE (2 and 3 when split), then the key caches of the
// graph's layers, their value caches, the adapter inputs, and last the shared weights. Output order:
// 0 logits (int16, rows x V) or hidden state (rows x E), then per layer the new keys, then the new
// values, each H x rows x hd elements.
//
// A "logits_only" graph stands for a model whose cache handling is not modelled: inputs 0 X, 1 mask,
// 2 RoPE, 3 key cache, 4 value cache (any live buffers, not read); one output, rows x V fp16 logits,
// 1.0 at the scripted token of each row (counted from the row's visible mask columns) and 0 elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu_sim {

struct GraphDesc {
  enum class Mode { kDecoder, kScripted };
  Mode mode = Mode::kDecoder;
  int part = 0, parts = 1;
  int first_layer = 0, layers = 1;
  int rows = 1, E = 0, H = 0, hd = 0, ML = 0, V = 0;
  int data_type = 2;
  int rope_inputs = 1;
  float embedding_scale = 1, hidden_scale = 1, kv_scale = 1, output_scale = 1;
  std::vector<uint64_t> adapter_bytes;
  uint64_t mask_bytes = 0;
  uint32_t weights_crc = 0;
  bool strict = true;
  bool logits_only = false;
  std::vector<int> script;
  int script_base = 0;
  int eos_id = 2;

  bool first_part() const { return part == 0; }
  bool last_part() const { return part == parts - 1; }
  // Bytes of one cached position of one head (elements are 2 bytes).
  uint64_t cache_row() const { return static_cast<uint64_t>(hd) * 2; }
  uint64_t cache_bytes() const { return static_cast<uint64_t>(H + 1) * ML * cache_row(); }
  uint64_t input0_bytes() const { return static_cast<uint64_t>(rows) * E * 2; }
  uint64_t mask_elems() const { return static_cast<uint64_t>(rows) * (ML + rows); }
  uint64_t rope_bytes() const { return static_cast<uint64_t>(rows) * hd * 2; }  // one of cos / sin
  uint64_t new_kv_bytes() const { return static_cast<uint64_t>(H) * rows * hd * 2; }
  uint64_t output0_bytes() const {
    return static_cast<uint64_t>(rows) * (last_part() ? V : E) * 2;
  }
  int cache_input(int layer, bool value) const { return 2 + rope_inputs + (value ? layers : 0) + layer; }
  int adapter_input(int j) const { return 2 + rope_inputs + 2 * layers + j; }
  int input_count() const {
    return logits_only ? 2 + rope_inputs + 2 : adapter_input(static_cast<int>(adapter_bytes.size())) + 1;
  }
  int output_count() const { return logits_only ? 1 : 1 + 2 * layers; }
};

// Parses a whole graph file (magic, length, JSON) with bounds and range checks. On failure returns
// false and sets `error`.
bool parse_graph(const uint8_t* bytes, uint64_t size, GraphDesc* out, std::string* error);

}  // namespace npu_sim
