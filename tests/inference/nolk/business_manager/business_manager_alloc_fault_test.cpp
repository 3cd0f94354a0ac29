// NOLKBusinessManager when memory runs out: the Nth allocation of registerModel or finishRegistration
// fails, for every N, once or from then on. Nothing is thrown out; a refused registration leaves the
// clusters as they were, and a registration cut short leaves only whole clusters, in ascending order.
#include "nolk_business_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/alloc_fault.h"
#include "tests/support/lite_model/lite_model_builder.h"

namespace {

using nolktest::AllocFault;
using nolktest::FaultMode;

std::string liteModel(uint32_t bytes) {
  nolktest::LiteModelBuilder builder;
  builder.featureMapBytes(bytes);
  const std::vector<uint8_t> buffer = builder.finish();
  return std::string(buffer.begin(), buffer.end());
}

// Runs `call` with allocation `point` failing; false (and a test failure) when it throws.
template <class Call>
bool failing(long point, FaultMode mode, Call&& call) {
  AllocFault fault(point, mode);
  try {
    call();
    return true;
  } catch (...) {
    ADD_FAILURE() << "threw at allocation " << point;
    return false;
  }
}

const FaultMode kModes[] = {FaultMode::kOnce, FaultMode::kFromThenOn};

TEST(BusinessManagerAllocFault, RefusedRegistrationLeavesTheClustersAsTheyWere) {
  const std::string small = liteModel(1000), large = liteModel(4096);
  const long count = nolktest::countAllocations([&] {
    NOLKBusinessManager manager(false);
    manager.registerModel(2, large.data(), static_cast<int>(large.size()));
  });
  std::printf("registerModel: %ld allocation points walked\n", count);
  for (FaultMode mode : kModes) {
    for (long point = 1; point <= count; ++point) {
      SCOPED_TRACE(point);
      NOLKBusinessManager manager(false);
      manager.registerModel(1, small.data(), static_cast<int>(small.size()));
      ASSERT_TRUE(failing(point, mode, [&] { manager.registerModel(2, large.data(), static_cast<int>(large.size())); }));
      manager.finishRegistration();
      EXPECT_EQ(manager.getMaxFeatureLen(1), 1000);
      const int second = manager.getMaxFeatureLen(2);
      EXPECT_TRUE(second == 4096 || second == -1) << second;
    }
  }
}

TEST(BusinessManagerAllocFault, RegistrationCutShortLeavesWholeClusters) {
  const std::string models[] = {liteModel(1000), liteModel(4096)};
  const std::string paths[] = {testing::TempDir() + "manager_fault_small.lite",
                               testing::TempDir() + "manager_fault_large.lite"};
  for (int k = 0; k < 2; ++k) std::ofstream(paths[k], std::ios::binary) << models[k];
  for (bool using_path : {false, true}) {
    SCOPED_TRACE(using_path ? "paths" : "buffers");
    auto registered = [&](NOLKBusinessManager& manager) {
      for (int k = 0; k < 2; ++k) {
        if (using_path) {
          manager.registerModel(k + 1, paths[k].c_str(), 0);
        } else {
          manager.registerModel(k + 1, models[k].data(), static_cast<int>(models[k].size()));
        }
      }
    };
    long count = 0;
    {
      NOLKBusinessManager manager(using_path);
      registered(manager);
      count = nolktest::countAllocations([&] { manager.finishRegistration(); });
    }
    std::printf("finishRegistration (%s): %ld allocation points walked\n", using_path ? "paths" : "buffers", count);
    for (FaultMode mode : kModes) {
      for (long point = 1; point <= count; ++point) {
        SCOPED_TRACE(point);
        NOLKBusinessManager manager(using_path);
        registered(manager);
        ASSERT_TRUE(failing(point, mode, [&] { manager.finishRegistration(); }));
        const int first = manager.getMaxFeatureLen(1), second = manager.getMaxFeatureLen(2);
        EXPECT_TRUE(first == 1000 || first == -1) << first;
        EXPECT_TRUE(second == 4096 || second == -1) << second;
        if (second != -1) EXPECT_EQ(first, 1000) << "a later cluster without the earlier one";
      }
    }
  }
  for (const std::string& path : paths) std::remove(path.c_str());
}

}  // namespace
