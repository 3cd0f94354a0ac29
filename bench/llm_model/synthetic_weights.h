// A weights file for the decoder that decoderModel() describes, of any size, written to disk as it is
// generated so that a 1B-parameter file never sits in memory: every linear layer, the output head
// included, in 4-bit blocks of 32 (layout 2) with random codes and scales that keep activations of order
// one; an fp16 embedding; unit norm weights; the model's rotary tables. For speed runs, not for accuracy.
#pragma once

#include <cstdint>
#include <string>

#include "tools/llm_fixture_gen/decoder_fixture.h"

namespace nolkbench {

// Writes the file; returns its size in bytes, or -1 when it cannot be written.
int64_t writeSyntheticWeights(const nolkfixture::DecoderConfig& config, const std::string& path);

}  // namespace nolkbench
