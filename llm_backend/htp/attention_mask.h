// Attention masks fed to the HTP graphs as float inputs: 0.0 where a row may attend, -value elsewhere.
// The result is a new rows × cols array (row-major) that the caller releases with delete[].
#pragma once

#include <vector>

namespace qel {

// Causal mask for a prompt right after the cache: row r (r < sqlen) sees columns offset through
// n_past + offset + r; rows from sqlen on are all open. Null when the shape is not {rows, cols}.
float* nolk_llm_create_mask_fp(std::vector<int> tgt_shape, int sqlen, int n_past, int offset, float value);

// Causal mask for a prompt at the right end of a left-padded window: with pad = cols - sqlen, row r
// (r >= pad) sees columns pad through r; earlier rows are fully masked. n_past and offset are only logged.
float* nolk_llm_create_mask_left_padding_fp(std::vector<int> tgt_shape, int sqlen, int n_past, int offset,
                                            float value);

}  // namespace qel
