// DSP model bytes and build configurations for the DSP net tests.
#pragma once

#include <string>

#include "nolk_build_config.h"

namespace dsptest {

// int32 param_len, int32 bin_len (little-endian), the two blobs, then the description text.
std::string dspModel(const std::string& param, const std::string& bin, const std::string& text);

// One input "in" (id 3) and one output "out" (id 7), both 1x1x1x4 at scale 0.5, zero point 10.
std::string singleIoText();

// A device-4 build of `model` with the stub folder of this test binary.
nolkllm::NolkBuildConfig dspConfig(const std::string& model, int log_level = 4);

}  // namespace dsptest
