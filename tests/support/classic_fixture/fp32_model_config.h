// The build configuration the classic model tests hand the public API: an fp32 model from memory,
// outputs in NCHW, the given thread count. The model bytes must outlive the configuration.
#pragma once

#include <cstdint>
#include <vector>

#include "inference/nolk/include/nolk_build_config.h"

namespace nolktest {

inline nolkllm::NolkBuildConfig fp32ModelConfig(const std::vector<uint8_t>& model, int threads) {
  nolkllm::NolkBuildConfig config;
  config.model = model.data();
  config.model_size = static_cast<int>(model.size());
  config.output_format = "NCHW";
  config.data_type = 1;
  config.num_threads = threads;
  return config;
}

}  // namespace nolktest
