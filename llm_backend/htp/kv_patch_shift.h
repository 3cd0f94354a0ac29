// Cache maintenance of a prompt fed in patches: between patches each layer's window slides by one
// patch and takes the patch's new rows from the short buffers; after the last patch the whole cache
// is rewritten into the layout the decode graph reads.
#pragma once

#include <cstdint>

#include "llm_backend/htp/io_tensors.h"

namespace qel {

// Longest patch the cache accepts.
constexpr int32_t kMaxPatchLength = 1024;

// n: tokens of this patch; `last`: whether it ends the prompt; `zero_copy`: whether the decode layout
// keeps its slack (taken only when the cache has it too). Only the patch pass changes the cache.
// 1 ok, 0 when n is out of range or scratch memory is short (logged; the cache is then unchanged).
int32_t shift_and_concat_compact(kv_cache& cache, Status status, int32_t n, bool left_padding, bool last,
                                 bool zero_copy, int32_t);

}  // namespace qel
