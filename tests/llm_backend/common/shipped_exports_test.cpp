// The backend libraries as the host loads them: each exports the sampler instance of its own logit type,
// libqel_apu also the logits helpers, and nothing of the shared internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "llm_backend/common/half.h"

namespace {

// These mangled names of the two sampler instances are looked up with dlsym, and each must match
// the function-pointer type it is cast to below.
constexpr char kHalfSampler[] =
    "_ZN3qel34llm_sample_top_k_top_p_internal_v2IDhEEiiPT_RSt6vectorIiSaIiEEiidddRSt23mersenne_twister_engine"
    "ImLm32ELm624ELm397ELm31ELm2567483615ELm11ELm4294967295ELm7ELm2636928640ELm15ELm4022730752ELm18ELm1812433253EE";
constexpr char kFloatSampler[] =
    "_ZN3qel34llm_sample_top_k_top_p_internal_v2IfEEiiPT_RSt6vectorIiSaIiEEiidddRSt23mersenne_twister_engine"
    "ImLm32ELm624ELm397ELm31ELm2567483615ELm11ELm4294967295ELm7ELm2636928640ELm15ELm4022730752ELm18ELm1812433253EE";
constexpr const char* kLogitsHelpers[] = {
    "_ZN3qel21argmaxFrom16bitLogitsEPKDhm",
    "_ZN3qel25argmaxProbFrom16bitLogitsEPKDhm",
    "_ZN3qel16convertToSoftmaxEPfmf",
    "_ZN3qel27argmaxFromAdjustDistSpecDecEPKDhS1_mm",
};
// These are symbols of shared internals that neither library may export.
constexpr const char* kInternals[] = {"_ZN3qel13log_level_getEv", "_ZN3qel13log_level_setEi",
                                      "_ZN3qel17new_params_recordERKNS_10llm_paramsEj",
                                      "_ZN3qel10ThreadPool5StartEibi", "_ZN3qel19sortCPUIdsByMaxFreqERKSt6vectorIiSaIiEE"};

void* open_library(const char* path) {
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so the lookups below see
  // only what this handle exports.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  // EXPECT rather than ASSERT lets the dlerror text be reported from this helper; each caller
  // still asserts on the handle before using it.
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle;
}

TEST(ShippedBackendLibraries, ApuExportsTheHalfSamplerAndTheLogitsHelpers) {
  void* apu = open_library(QEL_APU_LIBRARY);
  ASSERT_NE(apu, nullptr);
  using HalfSampler = int (*)(int, qel::half*, std::vector<int>&, int, int, double, double, double, std::mt19937&);
  auto sample = reinterpret_cast<HalfSampler>(dlsym(apu, kHalfSampler));
  ASSERT_NE(sample, nullptr);
  std::vector<qel::half> logits = {qel::half(0.5f), qel::half(2.0f), qel::half(1.0f)};
  std::vector<int> history;
  std::mt19937 rng;
  // top_p 0 keeps only the best logit, so the result is 1 whatever the generator gives.
  EXPECT_EQ(sample(3, logits.data(), history, 0, 40, 0.0, 0.8, 1.1, rng), 1);
  for (const char* name : kLogitsHelpers) EXPECT_NE(dlsym(apu, name), nullptr) << name;
  // The APU library carries only the half instance of the sampler.
  EXPECT_EQ(dlsym(apu, kFloatSampler), nullptr);
  for (const char* name : kInternals) EXPECT_EQ(dlsym(apu, name), nullptr) << name;
  dlclose(apu);
}

TEST(ShippedBackendLibraries, HtpExportsOnlyTheFloatSampler) {
  void* htp = open_library(QEL_HTP_LIBRARY);
  ASSERT_NE(htp, nullptr);
  using FloatSampler = int (*)(int, float*, std::vector<int>&, int, int, double, double, double, std::mt19937&);
  auto sample = reinterpret_cast<FloatSampler>(dlsym(htp, kFloatSampler));
  ASSERT_NE(sample, nullptr);
  std::vector<float> logits = {0.5f, 2.0f, 3.0f};
  std::vector<int> history;
  std::mt19937 rng;
  // With top_p 0 again, the largest logit, id 2, wins whatever the draw.
  EXPECT_EQ(sample(3, logits.data(), history, 0, 40, 0.0, 0.8, 1.1, rng), 2);
  EXPECT_EQ(dlsym(htp, kHalfSampler), nullptr);
  for (const char* name : kLogitsHelpers) EXPECT_EQ(dlsym(htp, name), nullptr) << name;
  for (const char* name : kInternals) EXPECT_EQ(dlsym(htp, name), nullptr) << name;
  // The library is closed only after the last call through the sampler pointer, which is not used
  // afterwards.
  dlclose(htp);
}

}  // namespace
