// Small simulator models laid out as the 13B pair expects them: the real chunk of 32 tokens and cache of
// 1024 positions (unless a test shrinks it), but a narrow hidden state and few layers, so that runs stay
// fast. The files carry the pair's own names; the constants describe the small geometry.
#pragma once

#include <string>
#include <vector>

#include "llm_backend/apu/apu_13b_model.h"
#include "llm_backend/common/half.h"
#include "tests/support/npu_fixture/apu_model_writer.h"

namespace apu13btest {

struct SpecModel {
  npufixture::ApuModelConfig cfg;
  npufixture::ApuModelFiles files;  // under the pair's file names
  qel::apu_spec_model_constants constants;
};

// E 32, two heads of 8, one layer per part, chunk 32, cache 1024, int16 graphs.
npufixture::ApuModelConfig small_config(int vocab, int parts, float output_scale, uint32_t seed);

// Writes the model into `dir` under the file names of `names` (graphs, shared weights) and
// `embedding_name`, and returns it with constants of its geometry.
SpecModel write_spec_model(const std::string& dir, const npufixture::ApuModelConfig& cfg,
                           const qel::apu_spec_model_constants& names, const std::string& embedding_name);

// The halves the model must hand out for one raw int16 row: q times the scale in float, rounded once.
std::vector<uint16_t> expected_logits(const std::vector<int16_t>& row, float scale);
std::vector<uint16_t> bits_of(const qel::half* row, int n);

}  // namespace apu13btest
