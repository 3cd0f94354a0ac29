// Attention keys and values of every layer in memory shared with the NPU. Compact layout: each role
// is one buffer holding all layers back to back; per-layer layout: one buffer per layer and role.
// Compact keys: per layer (width + z) rows of L bytes, row h*d + c = channel c of head h over the
// window; compact values: per layer (n_heads + z) blocks of L x d, one d-byte row per position
// (L the window length, d the head size, z 1 when the zero-copy slack slot is in force).
#pragma once

#include <cstdint>
#include <vector>

#include "llm_backend/htp/ion_buffer.h"

namespace qel {

// Window and head geometry of a model's cache, derived from its graph descriptions.
struct kv_geometry {
  int32_t max_sqlen = 1024;
  int32_t n_heads = 32;
  int32_t width = 4096;
  int32_t n_layer = 32;
  int32_t padding = 0;
  int32_t max_cache_len = 1024;  // the window length
  int32_t short_len = 1;
  uint8_t zero_copy = 0;
};

class kv_cache {
 public:
  // Copies the window length, short length and zero-copy flag from `geometry`, frees any earlier
  // buffers and allocates one buffer per role. Overrides of 0 keep max_sqlen and padding.
  bool init_compact(const kv_geometry& geometry, int32_t base_override, int32_t pad_override);
  // The same with one buffer per layer and role; layers allocated before a failure stay.
  bool init_hex(const kv_geometry& geometry, int32_t base_override, int32_t pad_override);

  // (K, V) of the first buffer of each list, (V, K) with `swap`; empty when begin >= end or the
  // cache holds no buffers. begin and end are layer numbers; the caller adds layer offsets itself.
  std::vector<IonBuffer*> get_full_length_ion_compact(int32_t begin, int32_t end, bool swap);
  std::vector<IonBuffer*> get_short_length_ion_compact(int32_t begin, int32_t end, bool swap);
  // The compact layout writes prefill rows in place: the full-length pair.
  std::vector<IonBuffer*> get_prefix_out_ion_compact(int32_t begin, int32_t end, bool swap);

  int32_t head_dim() const { return n_heads != 0 ? width / n_heads : 0; }

  // Preset by the backend before initialisation.
  int32_t max_sqlen = 0;
  int32_t n_heads = 0;
  int32_t width = 0;
  int32_t n_layer = 0;
  int32_t padding = 0;
  int32_t max_cache_len = 0;
  int32_t n_threads = 0;
  int64_t elem_size = 0;
  int32_t short_len = 0;
  int64_t reserved = 0;
  bool prefix_in_place = false;
  bool zero_copy = false;

  std::vector<IonBuffer> k_cache_, v_cache_, k_short_, v_short_, k_prefix_out_, v_prefix_out_;

 private:
  struct lengths {
    int64_t tot, k, v, shrt;
  };
  // Steps shared by both layouts: geometry, freeing, window length; the element counts.
  lengths prepare(const char* op, const kv_geometry& geometry, int32_t base_override, int32_t pad_override);
  std::vector<IonBuffer*> pair(const char* op, std::vector<IonBuffer>& k, std::vector<IonBuffer>& v,
                               int32_t begin, int32_t end, bool swap);
};

}  // namespace qel
