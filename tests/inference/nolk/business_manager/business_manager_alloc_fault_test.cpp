// NOLKBusinessManager when memory runs out: every allocation point of registerModel and of
// finishRegistration, once and from then on, with models as buffers and as paths. Nothing is thrown out;
// a refused registration leaves the manager as it was and a successful one registered the model; a
// registration cut short leaves only whole clusters, in ascending order.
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

const char kManagerFile[] = "File: inference/nolk/src/nolk_business_manager.cpp, Func: ";

// Cluster 0 registered into a manager that holds cluster 1. The manager tells nothing of its clusters
// until the registration ends, so a call is taken as refused when it left the manager holding no more
// memory than before (nothing of the cluster it began), and the end of the registration then tells
// what it left: after a refusal only cluster 1, after a success both clusters.
TEST(BusinessManagerAllocFault, RefusedRegistrationLeavesTheManagerAsItWas) {
  for (bool using_path : {false, true}) {
    const Models models(using_path);
    std::unique_ptr<NOLKBusinessManager> manager;
    long long held = 0;
    const auto finishedWithBoth = [&] {
      manager->finishRegistration();
      EXPECT_EQ(manager->getMaxFeatureLen(0), 4096);
      EXPECT_EQ(manager->getMaxFeatureLen(1), 1000);
    };
    AllocWalk w;
    w.call = std::string("registerModel (") + models.name() + ")";
    w.prepare = [&] {
      manager = models.manager();
      models.add(*manager, 1);
      held = nolktest::heldBytes();
    };
    // Reading the held bytes asks for no memory.
    w.run = [&] {
      models.add(*manager, 0);
      return nolktest::heldBytes() == held ? kRefused : 0;
    };
    w.refusal_lines = {std::string(kManagerFile) + "registerModel() --- registerModel: out of memory"};
    w.on_refusal = [&] {
      manager->finishRegistration();
      EXPECT_EQ(manager->getMaxFeatureLen(0), -1) << "a refused model was registered";
      EXPECT_EQ(manager->getMaxFeatureLen(1), 1000);
    };
    w.on_success = finishedWithBoth;
    nolktest::walkAllocationsInBothModes(w);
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
    // Its own line, for a thrown allocation or a model reader it could not make, or the reader's, for a
    // model it had no memory to read.
    w.refusal_lines = {std::string(kManagerFile) + "finishRegistration() --- finishRegistration: out of memory",
                       "File: base/file/file_reader.cpp, Func: createModel() --- createModel: out of memory"};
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
