// Cache update jobs: after a graph has run, its new keys and values are moved from where the graph
// wrote them into the window layout the decode graph reads next. The kernels work on one layer of one
// role; the model context packs them into jobs for its worker pool.
#pragma once

#include <cstdint>

namespace qel {

// Geometry of one job batch, in elements: H heads of d channels, P rows the graph output per head,
// L rows of the decode window.
struct kv_job_shape {
  int32_t H = 0, d = 0, P = 0, L = 0;
  int64_t elem = 1;  // bytes per element
};

// Prefill: the t valid rows of each head (from row `skip` of the P output rows at `src`, head stride
// d x P) become the last t rows of that head's L-row window at `dst` (head stride d x L). The layer is
// read whole before it is written, so `src` and `dst` may overlap.
void prefill_values_to_window(const uint8_t* src, uint8_t* dst, const kv_job_shape& s, int32_t t, int32_t skip);
// The same for keys, stored channel-major: row c of a head holds channel c over the positions.
void prefill_keys_to_window(const uint8_t* src, uint8_t* dst, const kv_job_shape& s, int32_t t, int32_t skip);

// Decode: the P new rows of each head (at `src`, head stride d x P) join the window at `dst`. With
// `zero_copy` they go to the last rows of the window as it stands after advancing to `pos`; otherwise
// the window slides by P rows in place.
void decode_values_to_window(const uint8_t* src, uint8_t* dst, const kv_job_shape& s, bool zero_copy, int32_t pos);
void decode_keys_to_window(const uint8_t* src, uint8_t* dst, const kv_job_shape& s, bool zero_copy, int32_t pos);

}  // namespace qel
