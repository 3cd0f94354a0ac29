// The parameters an evaluation strategy is handed for a fixture model: its numbers and the files of its
// first graph part. Tests of other forms (a longer rotary table, two graph halves) change what differs.
#pragma once

#include "llm_backend/apu/apu_eval_params.h"
#include "tests/support/npu_fixture/apu_model_writer.h"

namespace apuevaltest {

// max_rope_len is the cache length, decode_piece the model's decode rows, 16-bit activations and cache.
qel::apu_eval_params fixture_params(const npufixture::ApuModelConfig& cfg, const npufixture::ApuModelFiles& files);

}  // namespace apuevaltest
