// The BiLSTM-CRF tagger in double precision on its natural weights, written from the layers'
// definitions and sharing no code with the engine or the weight packers.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/classic_fixture_gen/bilstm_crf_tagger.h"

namespace nolkref {

struct TaggerOutputs {
  std::vector<double> emissions;  // [T, K]
  std::vector<int32_t> tags;      // [T]: the best path under the CRF scores
};

TaggerOutputs biLstmCrfTaggerReference(const nolkfixture::BiLstmCrfTagger& net, const std::vector<int>& ids);

}  // namespace nolkref
