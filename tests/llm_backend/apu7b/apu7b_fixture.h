// A small simulator model laid out as the 7B backend expects its model folder: two halves, each with a
// prompt graph of `token_piece` rows and a one-row decode graph, the parameter file and the embedding.
#pragma once

#include <string>
#include <vector>

#include "llm_backend/common/half.h"
#include "tests/support/npu_fixture/apu_model_writer.h"

namespace apu7btest {

struct Model7b {
  std::string dir;
  npufixture::ApuModelConfig cfg;
  npufixture::ApuModelFiles files;  // under the 7B file names
  int mask_len = 0;
};

// E 32, two heads of 8, cache 32, chunk 8, two layers in two halves, V 60 (not a multiple of 8).
npufixture::ApuModelConfig small_7b_config();

// Writes the model into a fresh scratch folder `name`.
Model7b write_model_7b(const std::string& name, const npufixture::ApuModelConfig& cfg);
// The parameter file's 11 fields for `cfg`, with mask_len bytes of decode mask.
std::string param_bytes(const npufixture::ApuModelConfig& cfg, int mask_len);

// The logits the context must hand out for one raw int16 row: groups of eight as an fp16 product of
// fp16(scale) and fp16(q), the rest as fp16(q * scale).
std::vector<uint16_t> expected_logits(const std::vector<int16_t>& row, float output_scale);
std::vector<uint16_t> bits_of(const qel::half* row, int n);

}  // namespace apu7btest
