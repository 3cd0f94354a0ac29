// NOLKBusinessManager when memory runs out: every allocation point of registerModel and of
// finishRegistration, once and from then on, with models as buffers and as paths. Nothing is thrown out;
// a refused registration leaves the manager as it was and a registration made again afterwards gives
// the clean clusters; a registration cut short leaves only whole clusters, in ascending order.
#include "nolk_business_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/alloc_walk.h"
#include "tests/support/lite_model/lite_model_builder.h"

namespace {

using nolktest::AllocWalk;
using nolktest::FaultMode;

constexpr int kRefused = 1;  // the walks' own code: the manager's calls answer nothing

std::string liteModel(uint32_t bytes) {
  nolktest::LiteModelBuilder builder;
  builder.featureMapBytes(bytes);
  const std::vector<uint8_t> buffer = builder.finish();
  return std::string(buffer.begin(), buffer.end());
}

// Two models, cluster 0 needing 4096 bytes and cluster 1 1000, given as buffers or as paths.
class Models {
 public:
  explicit Models(bool using_path) : using_path_(using_path) {
    if (!using_path_) return;
    for (int k = 0; k < 2; ++k) {
      paths_[k] = testing::TempDir() + "manager_fault_" + std::to_string(k) + ".lite";
      std::ofstream(paths_[k], std::ios::binary) << models_[k];
    }
  }
  ~Models() {
    if (using_path_) {
      for (const std::string& path : paths_) std::remove(path.c_str());
    }
  }
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;

  std::unique_ptr<NOLKBusinessManager> manager() const { return std::make_unique<NOLKBusinessManager>(using_path_); }
  void add(NOLKBusinessManager& manager, int cluster) const {
    if (using_path_) {
      manager.registerModel(cluster, paths_[cluster].c_str(), 0);
    } else {
      manager.registerModel(cluster, models_[cluster].data(), static_cast<int>(models_[cluster].size()));
    }
  }
  const char* name() const { return using_path_ ? "paths" : "buffers"; }

 private:
  const bool using_path_;
  const std::string models_[2] = {liteModel(4096), liteModel(1000)};
  std::string paths_[2];
};

// Cluster 0 registered into a manager that holds cluster 1. The manager says nothing of its clusters
// until the registration ends, so the walk reads what it must: by its contract a registration is refused
// exactly when one of its own allocations fails (the first points of the walk, as many as a clean
// registration makes), and a refusal leaves the manager holding no more memory than before (nothing of
// the cluster it began). Afterwards the model is registered again, and the registration ends with both
// clusters. Cluster 0 comes first in the registration, so that a model it kept half-registered would
// also cut cluster 1 short.
TEST(BusinessManagerAllocFault, RefusedRegistrationLeavesTheManagerAsItWas) {
  for (bool using_path : {false, true}) {
    const Models models(using_path);
    std::unique_ptr<NOLKBusinessManager> manager;
    const auto holdingCluster1 = [&] {
      manager = models.manager();
      models.add(*manager, 1);
    };
    holdingCluster1();
    const long allocations = nolktest::countAllocations([&] { models.add(*manager, 0); });
    for (FaultMode mode : {FaultMode::kOnce, FaultMode::kFromThenOn}) {
      long point = 0;
      AllocWalk w;
      w.call = std::string("registerModel (") + models.name() + ")";
      w.mode = mode;
      w.prepare = [&] {
        ++point;
        holdingCluster1();
      };
      w.run = [&] {
        models.add(*manager, 0);
        return point <= allocations ? kRefused : 0;
      };
      w.refusal_line = "registerModel: out of memory";
      w.kept = nolktest::keep([] { return nolktest::heldBytes(); });
      w.afterwards = [&] {
        models.add(*manager, 0);
        manager->finishRegistration();
        EXPECT_EQ(manager->getMaxFeatureLen(0), 4096);
        EXPECT_EQ(manager->getMaxFeatureLen(1), 1000);
      };
      nolktest::walkAllocations(w);
    }
  }
}

// A registration cut short knows the clusters before the one it stopped in, whole, and none after; the
// manager, once gone, holds no memory (an area asked for before its entry stood had no owner).
TEST(BusinessManagerAllocFault, RegistrationCutShortLeavesWholeClusters) {
  for (bool using_path : {false, true}) {
    const Models models(using_path);
    std::unique_ptr<NOLKBusinessManager> manager;
    int first = 0, second = 0;
    long long held = 0;
    AllocWalk w;
    w.call = std::string("finishRegistration (") + models.name() + ")";
    w.prepare = [&] {
      held = nolktest::heldBytes();
      manager = models.manager();
      models.add(*manager, 0);
      models.add(*manager, 1);
    };
    // Reading the lengths asks for no memory.
    w.run = [&] {
      manager->finishRegistration();
      first = manager->getMaxFeatureLen(0);
      second = manager->getMaxFeatureLen(1);
      return first == 4096 && second == 1000 ? 0 : kRefused;
    };
    w.refusal_line = "Func: finishRegistration()";
    w.on_refusal = [&] {
      EXPECT_TRUE(first == 4096 || first == -1) << first;
      EXPECT_EQ(second, -1) << "a later cluster with an earlier one cut short";
    };
    w.afterwards = [&] {
      manager.reset();
      EXPECT_EQ(nolktest::heldBytes(), held) << "memory the manager left behind";
    };
    nolktest::walkAllocationsInBothModes(w);
  }
}

}  // namespace
