// The JSON configuration entry of a fixture model as the 3B backend reads it: the model's numbers, its
// files (one per graph part in every per-part list) and one base_params entry of cache length ML with
// one-row decode. Tests add what their form needs (vocabulary, chunk count, parallel decoding).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/npu_fixture/apu_model_writer.h"

namespace apuevaltest {

// Files are named `folder` + their file name (the model folder holds the configuration).
nlohmann::json fixture_model_entry(const npufixture::ApuModelConfig& c, const npufixture::ApuModelFiles& f,
                                   const std::string& version, const std::string& folder = "");

// Writes the configuration of a model of one graph or two halves (version "tiny-plain", one chunk per
// part, vocabulary "vocab.bin") and the chat vocabulary into its model folder `dir`.
void write_plain_config(const std::string& dir, const npufixture::ApuModelConfig& c,
                        const npufixture::ApuModelFiles& f);

}  // namespace apuevaltest
