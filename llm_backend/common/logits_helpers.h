// Greedy helpers over half-precision logits rows, for speculative decoding; exported by libqel_apu.
#pragma once

#include "llm_backend/common/half.h"
#include "llm_backend/common/qel_export.h"

namespace qel {

// A chosen index and its probability under a softmax of the row.
struct index_prob {
  int index;
  float prob;
};

// Index of the first largest logit (half-precision comparison); 0 when n < 2.
QEL_APU_EXPORT int argmaxFrom16bitLogits(const half* logits, unsigned long n);

// The argmax and 1 / sum(exp(logit - max)), in float; {0, +inf} for an empty row.
QEL_APU_EXPORT index_prob argmaxProbFrom16bitLogits(const half* logits, unsigned long n);

// Replaces values by exp(value - max) / sum in float; the caller supplies the maximum.
QEL_APU_EXPORT void convertToSoftmax(float* values, unsigned long n, float max);

// Index of the largest residual max(0, p_target - p_draft) over the first n entries of both rows (softmax
// of each), normalised; 0 when n < 2 or every residual is 0. A draft row shorter than n limits the
// comparison to its draft_len entries. Uses static scratch rows, so calls must not
// overlap across threads.
QEL_APU_EXPORT int argmaxFromAdjustDistSpecDec(const half* target, const half* draft, unsigned long draft_len,
                                               unsigned long n);

}  // namespace qel
