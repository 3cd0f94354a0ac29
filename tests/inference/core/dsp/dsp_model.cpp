/*
 * Builds DSP model bytes for the tests and a build configuration that points at the stub folder.
 * The bytes are an 8-byte header holding the param and bin lengths as little-endian int32, then
 * the two blobs, then the description text.
 */
#include "tests/inference/core/dsp/dsp_model.h"

#include <cstdint>

namespace dsptest {

namespace {

void putInt32(std::string& out, int32_t v) {
  // The cast to uint32 keeps the right shifts defined for negative lengths. Bytes go out lowest
  // first, so 4 becomes 04 00 00 00.
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

}  // namespace

std::string dspModel(const std::string& param, const std::string& bin, const std::string& text) {
  std::string out;
  putInt32(out, static_cast<int32_t>(param.size()));
  putInt32(out, static_cast<int32_t>(bin.size()));
  return out + param + bin + text;
}

std::string singleIoText() {
  return "NetInfo=1-1 \n"
         "NetIn id=3,shape=1-1-1-4,s=0.5,zp=10,name=in\n"
         "NetOut id=7,shape=1-1-1-4,s=0.5,zp=10,name=out\n";
}

nolkllm::NolkBuildConfig dspConfig(const std::string& model, int log_level) {
  nolkllm::NolkBuildConfig config;
  config.device_type = nolkllm::NOLK_HEXAGON_DSP;
  config.model = model.data();
  config.model_size = static_cast<int>(model.size());
  config.dsp_lib_path = HEXAGON_STUB_DIR;
  config.log_level = log_level;
  return config;
}

}  // namespace dsptest
