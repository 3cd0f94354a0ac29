// Whole classic nets through the exported instance: inputs handed over from host memory that starts off
// the 16-byte grid, outputs read back to exactly their extent (image batches: seeded_values.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "nolk_instance.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/classic_fixture/seeded_values.h"

namespace nolktest {

// Builds `instance` from the fp32 model bytes on `threads` threads; the instance's return code.
inline int createFp32Net(NolkLLMInstance& instance, const std::vector<uint8_t>& model, int threads) {
  nolkllm::NolkBuildConfig config = fp32ModelConfig(model, threads);
  return instance.createNeuralNetwork(config);
}

// Gives input `name` of shape [n, c, h, w] from a copy one float past an aligned start.
inline void setUnalignedInput(NolkLLMInstance& instance, const char* name, const std::vector<float>& x, int n, int c,
                              int h, int w) {
  std::vector<float> storage(x.size() + 1);
  std::memcpy(storage.data() + 1, x.data(), x.size() * sizeof(float));
  EXPECT_EQ(instance.setInput(name, storage.data() + 1, n, c, h, w, static_cast<int>(x.size() * sizeof(float))), 0)
      << name;
}

// The `count` floats of output `name`; the copy must not write past them.
inline std::vector<float> readOutput(NolkLLMInstance& instance, const char* name, size_t count) {
  std::vector<float> out(count + 1, -99.0f);
  EXPECT_EQ(instance.getOutput(name, out.data()), 0) << name;
  EXPECT_EQ(out[count], -99.0f) << name << " wrote past its " << count << " values";
  out.pop_back();
  return out;
}

}  // namespace nolktest
