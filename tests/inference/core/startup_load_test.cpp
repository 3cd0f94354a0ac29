// The engine library loaded while memory runs out: its start-up registrations ask the heap for
// nothing, and a classic net builds and runs through it right after the load.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"
#include "tests/support/library_load.h"

namespace {

using RunSum = int (*)(const uint8_t* model, int size, const float* a, const float* b, float* sum);

TEST(StartUpLoad, RegistersWithoutTheHeapAndRunsANetRightAfter) {
  const std::vector<uint8_t> model = nolktest::twoInputSumModel().finish();
  nolktest::walkLibraryLoad({NOLK_LLM_LIBRARY, [&](void*) {
    // The probe links the engine library, which is loaded now: the probe's calls reach it.
    void* probe = dlopen(NOLK_CLASSIC_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    const auto run_sum = reinterpret_cast<RunSum>(dlsym(probe, "nolkProbeRunSum"));
    ASSERT_NE(run_sum, nullptr) << dlerror();
    std::vector<float> a(45), b(45), sum(45, -7.0f);
    for (int i = 0; i < 45; ++i) {
      a[i] = 0.25f * static_cast<float>(i);
      b[i] = 3.0f - static_cast<float>(i % 7);
    }
    ASSERT_EQ(run_sum(model.data(), static_cast<int>(model.size()), a.data(), b.data(), sum.data()), 0);
    for (int i = 0; i < 45; ++i) EXPECT_FLOAT_EQ(sum[i], a[i] + b[i]) << i;
  }});
}

}  // namespace
