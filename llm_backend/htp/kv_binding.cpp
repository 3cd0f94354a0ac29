/*
 * Binds a graph's past-key and past-value tensors into the KV cache by giving each tensor a cache
 * buffer and a byte offset. bind_kvcache_compact runs bind_inputs, which is skipped on the prompt
 * pass, and then bind_outputs. Each step splits the tensors into key and value lists by name and
 * decides bundle mode. It can sort the lists by the layer and head numbers in the names, then
 * counts layers and lays out offsets. It checks every slice against its buffer and records copies
 * and the layer range in kv_bindings. On success cfg.bundle_mode holds the output step's decision.
 */
#include "llm_backend/htp/kv_binding.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <tuple>

#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/tensor_name.h"

namespace qel {

namespace {

constexpr const char* kOp = "bind_kvcache_compact";

using tensor_refs = std::vector<graph_tensor*>;

// Tensors whose names hold neither family go into neither list. The lists hold pointers into
// `tensors`, so that vector must not be resized while they are in use.
void split_families(std::vector<graph_tensor>& tensors, tensor_refs& keys, tensor_refs& values) {
  for (graph_tensor& t : tensors) {
    if (contains(t.name, "past_key")) {
      keys.push_back(&t);
    } else if (contains(t.name, "past_value")) {
      values.push_back(&t);
    }
  }
}

// (off pattern, layer, head): patterned names by layer and head, the rest after them in file order.
std::tuple<bool, int, int> order_key(const graph_tensor& t, const char* family, bool per_head) {
  const size_t at = t.name.find(family);
  int layer = 0, head = 0;
  // p points just past the family prefix, or at the terminating null when the family is absent,
  // where sscanf then fails. Example: "past_key_3_h5" with family "past_key_" and per_head parses
  // to (false, 3, 5). Because false sorts before true, parsed names come first.
  const char* p = t.name.c_str() + (at == std::string::npos ? t.name.size() : at + std::string(family).size());
  const bool ok = per_head ? std::sscanf(p, "%d_h%d", &layer, &head) == 2 : std::sscanf(p, "%d", &layer) == 1;
  return ok ? std::make_tuple(false, layer, per_head ? head : 0) : std::make_tuple(true, 0, 0);
}

void sort_by_layer(tensor_refs& list, const char* family, bool per_head) {
  // stable_sort keeps every unparsed name, all keyed (true, 0, 0), in its file order.
  std::stable_sort(list.begin(), list.end(), [&](const graph_tensor* a, const graph_tensor* b) {
    return order_key(*a, family, per_head) < order_key(*b, family, per_head);
  });
}

// Bundle mode (1) means one tensor per layer. It is also chosen when n_heads is 0 or there are
// fewer than two key tensors per head. Otherwise the first key's dims[0] decides. Example: 32
// heads with 64 keys gives 2 per head, so dims[0] is checked; 32 keys gives 1 per head and bundle
// mode.
uint8_t decide_bundle(const tensor_refs& keys, int32_t n_heads) {
  const uint32_t heads = static_cast<uint32_t>(n_heads);
  if (heads == 0 || keys.size() / heads < 2) return 1;
  return keys[0]->dims[0] == heads ? 1 : 0;
}

// Layers covered by the list; -1 when per-head tensors do not fill whole layers (the rest would
// stay unbound).
int32_t layer_count(const tensor_refs& keys, uint8_t bundle, int32_t n_heads, const std::string& graph) {
  if (bundle) return static_cast<int32_t>(keys.size());
  if (keys.size() % static_cast<size_t>(n_heads) != 0) {
    QEL_LOGE("%s: graph(%s)'s %d key-tensors do not make whole layers of %d heads", kOp, graph.c_str(),
             static_cast<int>(keys.size()), n_heads);
    return -1;
  }
  return static_cast<int32_t>(keys.size() / n_heads);
}

// Clamps a byte count for the %u fields of the log.
unsigned shown(int64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(v); }

// Tensor offsets are 32-bit: a slice that ends past the buffer or past what an offset can hold fails.
bool fits(const char* fmt, int32_t layer, int64_t k_end, int64_t v_end, const IonBuffer& k, const IonBuffer& v) {
  if (static_cast<uint64_t>(k_end) <= k.size() && static_cast<uint64_t>(v_end) <= v.size() && k_end <= INT32_MAX &&
      v_end <= INT32_MAX) {
    return true;
  }
  QEL_LOGE(fmt, kOp, layer, shown(k_end), shown(v_end), shown(static_cast<int64_t>(k.size())),
           shown(static_cast<int64_t>(v.size())));
  return false;
}

// The offset is narrowed to 32 bits here, before fits runs. A slice ending past INT32_MAX is
// reported afterwards, and its tensors stay placed.
void place(graph_tensor& t, IonBuffer* b, int64_t offset) {
  t.buffer = b;
  t.buffer_offset = static_cast<int32_t>(offset);
}

// One tensor per head: each layer's heads back to back, running offsets from the first layer.
bool bind_per_head(const tensor_refs& keys, const tensor_refs& values, int32_t n, int32_t heads, int32_t start,
                   IonBuffer* k, IonBuffer* v, const char* fmt) {
  // The start offset uses the first tensor's size for all earlier layers. Example: start 4, 32
  // heads and 131,072-byte tensors give 16,777,216.
  int64_t k_at = int64_t{start} * heads * static_cast<int64_t>(tensor_bytes(*keys[0]));
  int64_t v_at = int64_t{start} * heads * static_cast<int64_t>(tensor_bytes(*values[0]));
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t h = 0; h < heads; ++h) {
      graph_tensor& kt = *keys[static_cast<size_t>(j) * heads + h];
      graph_tensor& vt = *values[static_cast<size_t>(j) * heads + h];
      place(kt, k, k_at);
      place(vt, v, v_at);
      k_at += static_cast<int64_t>(tensor_bytes(kt));
      v_at += static_cast<int64_t>(tensor_bytes(vt));
    }
    // Checked once per layer, after all its heads are placed. The logged j is the layer within the
    // graph, not the cache layer.
    if (!fits(fmt, j, k_at, v_at, *k, *v)) return false;
  }
  return true;
}

bool bind_inputs(graph_descriptions& graphs, llama_context_config& cfg, kv_cache& cache, kv_bindings& bound,
                 const std::string& graph, Status status, int32_t in_start) {
  tensor_refs keys, values;
  split_families(graphs.input_tensors[graph], keys, values);
  if (keys.size() != values.size()) {
    QEL_LOGE("%s: graph(%s)'s number of input-key-tensors(%d) is not equal to input-value-tensors'(%d)", kOp,
             graph.c_str(), static_cast<int>(keys.size()), static_cast<int>(values.size()));
    return false;
  }
  const int32_t heads = cache.n_heads;
  // Decided from the key tensors alone and left in cfg for later steps.
  cfg.bundle_mode = decide_bundle(keys, heads);
  if (cfg.sort_kv_inputs) {
    sort_by_layer(keys, "past_key_", !cfg.bundle_mode);
    sort_by_layer(values, "past_value_", !cfg.bundle_mode);
  }
  const int32_t n = layer_count(keys, cfg.bundle_mode, heads, graph);
  if (n < 0) return false;
  QEL_LOGT("%s: graph(%s) has total kv input of %u tensors / %d layers", kOp, graph.c_str(),
           static_cast<unsigned>(keys.size() + values.size()), n);
  // Only the first buffer of each role comes back and layers are found by offset, so begin and end
  // only reject an empty range.
  const std::vector<IonBuffer*> kv = cache.get_full_length_ion_compact(in_start, in_start + n, false);
  if (kv.size() != 2) return false;
  IonBuffer* k = kv[0];
  IonBuffer* v = kv[1];
  const char* fmt = "%s: layer(%d) in-kv-tensor size(k: %u | v: %u) exceeds ion-buffer size(k: %u | v: %u)";
  if (cfg.bundle_mode) {
    QEL_LOGT("%s: graph(%s) bind input kv-tensors in bundle-mode", kOp, graph.c_str());
    const graph_tensor& fk = *keys[0];
    const graph_tensor& fv = *values[0];
    // The decode window slides through one slack slot per layer in the zero-copy layout.
    const int64_t z = status == kDecodePass && cfg.zero_copy ? 1 : 0;
    // Example: dims[0] 32, dims[2] 128, dims[3] 1024 and z 1 give keys (4096 + 1) * 1024 =
    // 4,195,328 and values (32 + 1) * 1024 * 128 = 4,325,376. These are the per-layer zero-copy
    // lengths kv_cache allocates for width 4096, 32 heads and window 1024 with one-byte elements.
    const int64_t k_stride = (int64_t{fk.dims[0]} * fk.dims[2] + z) * fk.dims[3];
    const int64_t v_stride = (int64_t{fv.dims[0]} + z) * fv.dims[3] * fv.dims[2];
    for (int32_t j = 0; j < n; ++j) {
      // The cache layer s, not j, sets the offset, so this graph's layers land after those bound
      // from in_start's earlier layers.
      const int64_t s = int64_t{in_start} + j;
      place(*keys[j], k, s * k_stride);
      place(*values[j], v, s * v_stride);
      // A tensor wider than the stride (elements of more than one byte) must not read past the end.
      const int64_t k_end = std::max((s + 1) * k_stride, s * k_stride + static_cast<int64_t>(tensor_bytes(*keys[j])));
      const int64_t v_end =
          std::max((s + 1) * v_stride, s * v_stride + static_cast<int64_t>(tensor_bytes(*values[j])));
      if (!fits(fmt, static_cast<int32_t>(s), k_end, v_end, *k, *v)) return false;
    }
  } else if (!bind_per_head(keys, values, n, heads, in_start, k, v, fmt)) {
    return false;
  }
  // Copies are taken only after every tensor is bound, so they carry the buffer and offset just
  // set. A failure earlier records nothing.
  for (const graph_tensor* t : keys) bound.kv_key_inputs[graph].push_back(*t);
  for (const graph_tensor* t : values) bound.kv_value_inputs[graph].push_back(*t);
  bound.layer_ranges[graph].in_start = in_start;
  bound.layer_ranges[graph].in_layers = n;
  return true;
}

bool bind_outputs(graph_descriptions& graphs, llama_context_config& cfg, kv_cache& cache, kv_bindings& bound,
                  const std::string& graph, Status status, int32_t out_start, int32_t& out_layers) {
  tensor_refs keys, values;
  split_families(graphs.output_tensors[graph], keys, values);
  if (keys.size() != values.size()) {
    QEL_LOGE("%s: graph(%s)'s number of key-tensors(%d) is not equal to value-tensors'(%d)", kOp, graph.c_str(),
             static_cast<int>(keys.size()), static_cast<int>(values.size()));
    return false;
  }
  const int32_t heads = cache.n_heads;
  cfg.bundle_mode = decide_bundle(keys, heads);
  if (cfg.sort_kv_outputs) {
    sort_by_layer(keys, "past_key_", !cfg.bundle_mode);
    sort_by_layer(values, "past_value_", !cfg.bundle_mode);
  }
  const int32_t n = layer_count(keys, cfg.bundle_mode, heads, graph);
  if (n < 0) return false;
  out_layers = n;
  QEL_LOGT("%s: graph(%s) has total kv output of %u tensors / %d layers", kOp, graph.c_str(),
           static_cast<unsigned>(keys.size() + values.size()), n);
  // Decode and patch rows go to the short buffers; prefill rows straight into the cache.
  const std::vector<IonBuffer*> vk = status == kPromptPass
                                         ? cache.get_prefix_out_ion_compact(out_start, out_start + n, true)
                                         : cache.get_short_length_ion_compact(out_start, out_start + n, true);
  if (vk.size() != 2) return false;
  // With swap the pair comes back as (V, K), so the first element is the value buffer.
  IonBuffer* v = vk[0];
  IonBuffer* k = vk[1];
  const char* fmt = "%s: layer(%d) out-kv-tensor size(k: %u | v: %u) exceeds ion-buffer size(k: %u | v: %u)";
  if (cfg.bundle_mode) {
    QEL_LOGT("%s: graph(%s) bind output kv-tensors in bundle-mode", kOp, graph.c_str());
    // Output bundles are packed back to back from out_start times the first tensor's size, with no
    // slack slot, unlike the input strides.
    int64_t k_at = int64_t{out_start} * static_cast<int64_t>(tensor_bytes(*keys[0]));
    int64_t v_at = int64_t{out_start} * static_cast<int64_t>(tensor_bytes(*values[0]));
    for (int32_t j = 0; j < n; ++j) {
      place(*keys[j], k, k_at);
      place(*values[j], v, v_at);
      k_at += static_cast<int64_t>(tensor_bytes(*keys[j]));
      v_at += static_cast<int64_t>(tensor_bytes(*values[j]));
      if (!fits(fmt, j, k_at, v_at, *k, *v)) return false;
    }
  } else if (!bind_per_head(keys, values, n, heads, out_start, k, v, fmt)) {
    return false;
  }
  for (const graph_tensor* t : keys) bound.kv_key_outputs[graph].push_back(*t);
  for (const graph_tensor* t : values) bound.kv_value_outputs[graph].push_back(*t);
  bound.layer_ranges[graph].out_start = out_start;
  bound.layer_ranges[graph].out_layers = n;
  return true;
}

}  // namespace

// 0 on a null cache or a failing step. Tensors placed before the failing check keep their new
// buffers, and out_layers is set only once the output layer count is known.
int bind_kvcache_compact(graph_descriptions& graphs, llama_context_config& cfg, kv_cache* cache, kv_bindings& bound,
                         const std::string& graph, Status status, int32_t in_start, int32_t out_start,
                         int32_t& out_layers) {
  QEL_LOGD("%s: binding input-output tensors with kvcache's ion-buffer", kOp);
  if (cache == nullptr) {
    QEL_LOGE("%s: kvcache is nullptr", kOp);
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  QEL_LOGT("%s: binding graph %s", kOp, graph.c_str());
  // Prefill graphs have no past inputs and only write rows.
  if (status != kPromptPass && !bind_inputs(graphs, cfg, *cache, bound, graph, status, in_start)) return 0;
  if (!bind_outputs(graphs, cfg, *cache, bound, graph, status, out_start, out_layers)) return 0;
  QEL_LOGD("%s: finished", kOp);
  QEL_LOGT("%s: total time: %f ms", kOp,
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return 1;
}

}  // namespace qel
