/*
 * Computes the tagger's expected outputs in double precision. Token ids become embedding rows,
 * with id 0 always a zero row. A forward and a backward LSTM run over those rows. A linear layer
 * maps each step's two hidden states to K emission scores. viterbi then picks the best tag path
 * from those emissions and the net's start, transition and end scores.
 */
#include "bilstm_crf_tagger_reference.h"

#include <limits>

#include "reference/lstm_fp32_reference.h"

namespace nolkref {

namespace {

using Tagger = nolkfixture::BiLstmCrfTagger;

// Viterbi over emissions [T, K]: the first predecessor and the first final tag win ties.
std::vector<int32_t> viterbi(const Tagger& net, const std::vector<double>& em, int steps) {
  constexpr int kK = Tagger::kTags;
  std::vector<double> score(kK);
  // Row t = 0 is never written; the backtrack reads it once after setting tags[0] and discards the
  // value.
  std::vector<int32_t> back(static_cast<size_t>(steps) * kK, 0);
  for (int j = 0; j < kK; ++j) score[j] = net.start[j] + em[j];
  for (int t = 1; t < steps; ++t) {
    std::vector<double> next(kK);
    for (int j = 0; j < kK; ++j) {
      double best = -std::numeric_limits<double>::infinity();
      for (int k = 0; k < kK; ++k) {
        // transitions is row-major [from, to], so k * kK + j scores moving from tag k to tag j.
        const double s = score[k] + net.transitions[k * kK + j];
        // The strict comparison keeps the lowest k on ties.
        if (s > best) best = s, back[t * kK + j] = k;
      }
      next[j] = best + em[t * kK + j];
    }
    score = next;
  }
  std::vector<int32_t> tags(steps);
  int32_t tag = 0;
  for (int j = 0; j < kK; ++j) {
    // The strict comparison keeps the lowest final tag on ties, starting from tag 0.
    if (score[j] + net.end[j] > score[tag] + net.end[tag]) tag = j;
  }
  for (int t = steps - 1; t >= 0; --t) {
    tags[t] = tag;
    tag = back[t * kK + tag];
  }
  return tags;
}

}  // namespace

TaggerOutputs biLstmCrfTaggerReference(const Tagger& net, const std::vector<int>& ids) {
  constexpr int kE = Tagger::kEmbedding, kH = Tagger::kHidden, kK = Tagger::kTags;
  const int steps = static_cast<int>(ids.size());
  // Id 0 pads: a zero row whatever the table holds.
  std::vector<float> x(static_cast<size_t>(steps) * kE, 0.0f);
  for (int t = 0; t < steps; ++t)
    for (int j = 0; j < kE && ids[t] != 0; ++j) x[t * kE + j] = net.embedding[ids[t] * kE + j];
  const std::vector<double> fwd =
      lstmDirection(x, steps, kE, net.forward.w_ih, net.forward.w_hh, net.forward.bias, kH, false);
  const std::vector<double> bwd =
      lstmDirection(x, steps, kE, net.backward.w_ih, net.backward.w_hh, net.backward.bias, kH, true);
  TaggerOutputs out;
  out.emissions.resize(static_cast<size_t>(steps) * kK);
  for (int t = 0; t < steps; ++t)
    for (int k = 0; k < kK; ++k) {
      double sum = net.fc_bias[k];
      for (int c = 0; c < kH; ++c) {
        // Each row k of fc_weight holds 2 * kH weights: the first kH apply to the forward state,
        // the next kH to the backward state.
        sum += net.fc_weight[k * 2 * kH + c] * fwd[t * kH + c] + net.fc_weight[k * 2 * kH + kH + c] * bwd[t * kH + c];
      }
      out.emissions[t * kK + k] = sum;
    }
  out.tags = viterbi(net, out.emissions, steps);
  return out;
}

}  // namespace nolkref
