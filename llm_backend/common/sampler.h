// Token picker over one row of logits: temperature, repetition penalty, top-k, top-p and a weighted draw.
// One template over the logit type: libqel_apu exports the half instance, libqel_htp the float one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "llm_backend/common/half.h"
#include "llm_backend/common/qel_export.h"

namespace qel {

// Returns the chosen token id in [0, n_vocab). temp > 0 false picks the first largest logit without
// touching `rng`; otherwise exactly two outputs of `rng` are used. The repeat window is the last
// `repeat_window` entries of `history` (clamped to its length); ids outside the row are not penalised.
template <typename T>
int llm_sample_top_k_top_p_internal_v2(int n_vocab, T* logits, std::vector<int>& history, int repeat_window,
                                       int top_k, double top_p, double temp, double repeat_penalty,
                                       std::mt19937& rng);

extern template QEL_APU_EXPORT int llm_sample_top_k_top_p_internal_v2<half>(int, half*, std::vector<int>&, int,
                                                                            int, double, double, double,
                                                                            std::mt19937&);
extern template QEL_HTP_EXPORT int llm_sample_top_k_top_p_internal_v2<float>(int, float*, std::vector<int>&,
                                                                             int, int, double, double, double,
                                                                             std::mt19937&);

// How many logits of a row the sampler may read: the tokenizer's vocabulary size, but never more than
// the model's row holds (a vocabulary file larger than the model would otherwise read past the row).
// Warns once per process when it has to clamp.
int sample_row_width(int row_width, int vocab_size);

namespace sampler_detail {

// A double in [0, 1] from two consecutive 32-bit outputs x1, x2: (x1 + x2 * 2^32) * 2^-64.
template <typename Gen>
double canonical_from(Gen& gen) {
  const double x1 = static_cast<uint32_t>(gen());
  const double x2 = static_cast<uint32_t>(gen());
  return (x1 + x2 * 4294967296.0) * 0x1p-64;
}

// Position drawn from the weights `probs` (at least one): the weights are normalised, the running sums
// of all but the last are formed, and the result is the number of running sums not greater than u.
template <typename Gen>
int draw_position(const std::vector<double>& probs, Gen& gen) {
  std::vector<double> sums;
  if (probs.size() > 1) {
    double total = 0.0;
    for (double p : probs) total += p;
    sums.reserve(probs.size() - 1);
    double running = 0.0;
    for (size_t i = 0; i + 1 < probs.size(); ++i) {
      running += probs[i] / total;
      sums.push_back(running);
    }
  }
  const double u = canonical_from(gen);
  return static_cast<int>(std::upper_bound(sums.begin(), sums.end(), u) - sums.begin());
}

}  // namespace sampler_detail
}  // namespace qel
