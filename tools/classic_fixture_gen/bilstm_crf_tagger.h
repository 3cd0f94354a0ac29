// A sequence tagger the classic road is checked with end to end, from natural fixed-seed weights:
//   data       token ids as floats                                [1, T, 1, 1]
//   embed      Embedding, V = 24 rows of E = 10 (row 0 pads)      [T, 10, 1, 1]
//   lstm       BiLstm, H = 8 per direction                        [T, 16, 1, 1]
//   emissions  FullyConnected 16 -> 5 tags, bias                  [T, 5, 1, 1]
//   tags       LinearChainCRF with start and end scores           [T, 1, 1, 1] (int32 tag ids)
// The widths 10 and 5 leave spare lanes in the last channel block of their rows.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"

namespace nolkfixture {

struct BiLstmCrfTagger {
  static constexpr int kVocabulary = 24, kEmbedding = 10, kHidden = 8, kTags = 5;
  // One LSTM direction, gates in the order i, f, g, o: w_ih [4H, E], w_hh [4H, H], bias [4H].
  struct Direction {
    std::vector<float> w_ih, w_hh, bias;
  };
  std::vector<float> embedding;  // [V, E]; row 0, the padding token, is zero
  Direction forward, backward;
  std::vector<float> fc_weight, fc_bias;       // [K, 2H] over (forward h, backward h), [K]
  std::vector<float> transitions, start, end;  // [K, K] from the row tag to the column tag, [K], [K]
};

// Weights drawn uniformly by a fixed-seed generator: the embedding from +-1, the LSTM from +-1 / sqrt(H),
// the tag layer's weights from +-1 and its biases from +-0.5, the CRF scores from +-0.5 (emissions and
// transitions both steer the path).
BiLstmCrfTagger biLstmCrfTaggerWeights(uint32_t seed = 60);

// The fp32 NC4HW4 lite model of the tagger (pytorch), declared for sentences of `steps` tokens (other
// lengths are planned when given); every weight packed into its operator's layout and stored at its
// blocked extent.
nolktest::ClassicModel biLstmCrfTaggerModel(const BiLstmCrfTagger& net, int steps);

// The natural weights as one little-endian float32 stream: embedding; forward w_ih, w_hh, bias; backward
// w_ih, w_hh, bias; fc_weight, fc_bias; transitions, start, end.
std::vector<uint8_t> naturalWeightsDump(const BiLstmCrfTagger& net);

}  // namespace nolkfixture
