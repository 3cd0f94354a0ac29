/*
 * Implements the sampler and instantiates it for half and float logits; each instance is exported
 * only when its backend's build flag is set. Scores are the logits divided by the temperature,
 * then rescaled by repeat_penalty for ids in the repeat window. They are cut to the k best,
 * softmaxed against the best score, trimmed to the top-p prefix and drawn with
 * sampler_detail::draw_position.
 */
#include "llm_backend/common/sampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "llm_backend/common/qel_log.h"

namespace qel {

namespace {

// Index of the first largest logit, compared as float; 0 for rows shorter than 2.
template <typename T>
int first_largest(int n_vocab, const T* logits) {
  int best = 0;
  for (int i = 1; i < n_vocab; ++i) {
    if (static_cast<float>(logits[i]) > static_cast<float>(logits[best])) best = i;
  }
  return best;
}

}  // namespace

template <typename T>
int llm_sample_top_k_top_p_internal_v2(int n_vocab, T* logits, std::vector<int>& history, int repeat_window,
                                       int top_k, double top_p, double temp, double repeat_penalty,
                                       std::mt19937& rng) {
  if (n_vocab <= 0) return 0;
  // !(temp > 0) also sends a NaN temperature to the greedy pick.
  if (!(temp > 0)) return first_largest(n_vocab, logits);

  // Example: repeat_window 64 over 10 history entries uses all 10; a negative window uses none.
  const int window = std::clamp(repeat_window, 0, static_cast<int>(history.size()));
  std::unordered_set<int> repeat_set;
  repeat_set.max_load_factor(1.0f);
  repeat_set.insert(history.end() - window, history.end());

  const double inv_temp = 1.0 / temp;
  std::vector<std::pair<double, int>> candidates;
  candidates.reserve(n_vocab);
  for (int i = 0; i < n_vocab; ++i) candidates.emplace_back(inv_temp * static_cast<double>(logits[i]), i);

  // The sign test is on the logit itself, so a NaN logit counts as not negative.
  for (int id : repeat_set) {
    if (id < 0 || id >= n_vocab) continue;
    const double score = inv_temp * static_cast<double>(logits[id]);
    // With penalty 2 at temp 1, logit 2 scores 1 and logit -2 scores -4, so both drop.
    candidates[id].first = logits[id] < 0 ? score * repeat_penalty : score / repeat_penalty;
  }

  // A zero, negative or oversized top_k means the whole row.
  const int k = (top_k > 0 && top_k < n_vocab) ? top_k : n_vocab;
  std::partial_sort(candidates.begin(), candidates.begin() + k, candidates.end(),
                    [](const std::pair<double, int>& a, const std::pair<double, int>& b) { return a.first > b.first; });
  candidates.resize(k);

  std::vector<double> probs;
  probs.reserve(k);
  // After the descending partial sort this is the best score, so each exp term is at most 1 and
  // the sum is at least 1.
  const double max_score = candidates[0].first;
  double sum = 0.0;
  for (const auto& c : candidates) {
    probs.push_back(std::exp(c.first - max_score));
    sum += probs.back();
  }
  for (double& p : probs) p /= sum;

  if (top_p < 1.0) {
    double running = 0.0;
    for (size_t i = 0; i < probs.size(); ++i) {
      running += probs[i];
      // Example: probs 0.5, 0.3, 0.2 with top_p 0.7 keep two; draw_position renormalises what
      // stays.
      if (running >= top_p) {
        probs.resize(i + 1);
        candidates.resize(i + 1);
        break;
      }
    }
  }

  return candidates[sampler_detail::draw_position(probs, rng)].second;
}

template QEL_APU_EXPORT int llm_sample_top_k_top_p_internal_v2<half>(int, half*, std::vector<int>&, int, int,
                                                                     double, double, double, std::mt19937&);
template QEL_HTP_EXPORT int llm_sample_top_k_top_p_internal_v2<float>(int, float*, std::vector<int>&, int, int,
                                                                      double, double, double, std::mt19937&);

// The static flag makes only the first clamping call in the process warn.
int sample_row_width(int row_width, int vocab_size) {
  if (vocab_size <= row_width) return vocab_size;
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    QEL_LOGW("%s: vocabulary size %d is larger than the logits row (%d); sampling %d logits",
             "sample_row_width", vocab_size, row_width, row_width);
  }
  return row_width;
}

}  // namespace qel
