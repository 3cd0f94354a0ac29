// Sampling of several logits rows at once: one task per row on the context's worker pool, the caller
// spinning until every row is done (or the pool stops); on the calling thread when the pool has no
// workers. With more than one row each task draws from a private generator seeded, in row order, from
// the context's generator, so the tokens do not depend on which task finishes first.
#pragma once

#include <vector>

#include "llm_backend/common/half.h"

namespace qel {

struct apu_llm_context_3b;

// One token per row of `rows` rows of `row_stride` logits, 0 for a row whose task never ran. Only the
// first min(tokenizer vocabulary, row_stride) logits of a row are considered. Adds the elapsed time to
// the context's sample time and `rows` to its sample run count.
template <typename T>
std::vector<int> llm_sample_top_k_top_p_v3(apu_llm_context_3b* ctx, T* logits, int row_stride, int rows,
                                           std::vector<int>& history, int repeat_window, int top_k, double top_p,
                                           double temp, double repeat_penalty);

extern template std::vector<int> llm_sample_top_k_top_p_v3<half>(apu_llm_context_3b*, half*, int, int,
                                                                 std::vector<int>&, int, int, double, double,
                                                                 double);

}  // namespace qel
