#include "llm_backend/common/logits_helpers.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qel {

namespace {

// Scratch rows of argmaxFromAdjustDistSpecDec: grown on demand, never shrunk, so repeated calls do not
// allocate.
std::vector<float> g_target_scratch;
std::vector<float> g_draft_scratch;

// Softmax over n floats, summed in float in index order.
void softmax_in_place(float* values, unsigned long n) {
  float max = values[0];
  for (unsigned long i = 1; i < n; ++i) {
    if (values[i] > max) max = values[i];
  }
  convertToSoftmax(values, n, max);
}

template <typename T>
int first_largest(const T* values, unsigned long n) {
  unsigned long best = 0;
  for (unsigned long i = 1; i < n; ++i) {
    if (values[i] > values[best]) best = i;
  }
  return static_cast<int>(best);
}

}  // namespace

int argmaxFrom16bitLogits(const half* logits, unsigned long n) { return n < 2 ? 0 : first_largest(logits, n); }

index_prob argmaxProbFrom16bitLogits(const half* logits, unsigned long n) {
  const int index = argmaxFrom16bitLogits(logits, n);
  float sum = 0.0f;
  if (n > 0) {
    const float mx = static_cast<float>(logits[index]);
    for (unsigned long i = 0; i < n; ++i) sum += expf(static_cast<float>(logits[i]) - mx);
  }
  return {index, 1.0f / sum};
}

void convertToSoftmax(float* values, unsigned long n, float max) {
  float sum = 0.0f;
  for (unsigned long i = 0; i < n; ++i) {
    values[i] = expf(values[i] - max);
    sum += values[i];
  }
  for (unsigned long i = 0; i < n; ++i) values[i] /= sum;
}

int argmaxFromAdjustDistSpecDec(const half* target, const half* draft, unsigned long draft_len, unsigned long n) {
  if (g_target_scratch.size() < n) g_target_scratch.resize(n);
  if (g_draft_scratch.size() < std::max(draft_len, n)) g_draft_scratch.resize(std::max(draft_len, n));
  // A draft row shorter than n would be read past its end; compare only the entries both rows have.
  n = std::min(n, draft_len);
  if (n == 0) return 0;

  float* pt = g_target_scratch.data();
  float* pd = g_draft_scratch.data();
  for (unsigned long i = 0; i < n; ++i) {
    pt[i] = static_cast<float>(target[i]);
    pd[i] = static_cast<float>(draft[i]);
  }
  softmax_in_place(pt, n);
  softmax_in_place(pd, n);

  // The residuals overwrite the target row; NaN differences count as 0.
  float sum = 0.0f;
  for (unsigned long i = 0; i < n; ++i) {
    pt[i] = pt[i] > pd[i] ? pt[i] - pd[i] : 0.0f;
    sum += pt[i];
  }
  for (unsigned long i = 0; i < n; ++i) pt[i] /= sum;
  return first_largest(pt, n);
}

}  // namespace qel
