// NOLKBusinessManager: clusters of lite models sized by their largest feature-map byte count, in buffer
// and path modes, with the caller's broken preconditions printed and invalid models ending the run.
#include "nolk_business_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/lite_model/lite_model_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"
#include "tests/support/test_paths.h"

namespace {

const char kPrefix[] = "File: inference/nolk/src/nolk_business_manager.cpp, Func: ";
const int kFeatureMapBytesSlot = 4;

// Builds a whole expected log line, e.g. managerError("getMaxFeatureLen", "x") gives the prefix,
// then "getMaxFeatureLen() --- x".
std::string managerError(const char* func, const std::string& text) {
  return std::string(kPrefix) + func + "() --- " + text;
}

// The exact stdout text of a failed assertion in the manager, ending in a newline, for comparison
// with the captured output.
std::string assertLine(int line) {
  return "Error in assert inference/nolk/src/nolk_business_manager.cpp, " + std::to_string(line) + "\n";
}

// A lite model needing `bytes` of intermediate feature maps; 0 leaves the field out.
std::string liteModel(uint32_t bytes) {
  nolktest::LiteModelBuilder builder;
  if (bytes == 0) {
    builder.omit(kFeatureMapBytesSlot);
  } else {
    builder.featureMapBytes(bytes);
  }
  const std::vector<uint8_t> buffer = builder.finish();
  return std::string(buffer.begin(), buffer.end());
}

class BusinessManager : public ::testing::Test {
 protected:
  nolktest::NolkLogLevel level_{1};
  nolktest::LogCapture log_;
  // These models differ only in feature-map bytes, so a cluster's length (1000, 4096 or 0) shows
  // which model it came from.
  const std::string small_ = liteModel(1000);
  const std::string large_ = liteModel(4096);
  const std::string without_ = liteModel(0);
  // Not a lite model, so getMirnliteNet rejects it and logs its size.
  const std::string invalid_ = "not a lite model at all";
};

TEST_F(BusinessManager, PrintsBrokenPreconditions) {
  struct Case {
    const char* name;
    bool using_model_path;
    const char* model;
    int size;
    int line;
  };
  const Case cases[] = {
      {"null model", false, nullptr, 10, 41},
      {"path mode with a size", true, "model.lite", 100, 42},
      {"buffer mode without a size", false, "bytes", 0, 42},
      {"buffer mode with a negative size", false, "bytes", -1, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, so one case's registration cannot mask another's.
    NOLKBusinessManager manager(c.using_model_path);
    testing::internal::CaptureStdout();
    manager.registerModel(1, c.model, c.size);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), assertLine(c.line));
    // Nothing was registered.
    manager.finishRegistration();
    EXPECT_EQ(manager.getMaxFeatureLen(1), -1);
  }
  NOLKBusinessManager manager(false);
  testing::internal::CaptureStdout();
  manager.setMaxFeatureLen(1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), assertLine(61));
}

TEST_F(BusinessManager, BufferModeKeepsTheLargestByteCountPerCluster) {
  NOLKBusinessManager manager(false);
  EXPECT_TRUE(log_.contains("using_model_path : 0\n")) << log_.dump();
  manager.registerModel(1, small_.data(), static_cast<int>(small_.size()));
  manager.registerModel(1, large_.data(), static_cast<int>(large_.size()));
  // Cluster 1 now holds 1000, 4096 and a model without the field, and keeps the largest, 4096.
  // Cluster 4 holds only the model without the field and ends at 0, not -1.
  manager.registerModel(1, without_.data(), static_cast<int>(without_.size()));
  manager.registerModel(4, without_.data(), static_cast<int>(without_.size()));
  manager.registerModel(7, small_.data(), static_cast<int>(small_.size()));

  // Lengths exist only once the registration is finished.
  manager.setMaxFeatureLen(1, 64);
  EXPECT_TRUE(log_.contains(managerError("setMaxFeatureLen", "Model cluster id 1 not found in "
                                                             "model_id_feature_map!")));
  EXPECT_EQ(manager.getMaxFeatureLen(1), -1);

  manager.finishRegistration();
  // One "net name" line per registered model, five in all, so every model, repeats included, is
  // read when the registration finishes.
  EXPECT_EQ(log_.count("net name = test_net"), 5);
  EXPECT_EQ(manager.getMaxFeatureLen(1), 4096);
  EXPECT_EQ(manager.getMaxFeatureLen(4), 0);
  EXPECT_EQ(manager.getMaxFeatureLen(7), 1000);

  log_.clear();
  // An unknown cluster answers -1 and logs an error.
  EXPECT_EQ(manager.getMaxFeatureLen(2), -1);
  EXPECT_TRUE(log_.contains(managerError("getMaxFeatureLen", "Model cluster id 2 not found in "
                                                             "model_id_feature_map!")))
      << log_.dump();
  // Once finished, setMaxFeatureLen is refused with an error and the length stays 4096.
  manager.setMaxFeatureLen(1, 64);
  EXPECT_TRUE(log_.contains(managerError("setMaxFeatureLen", "Can not set max_feature_map_len after "
                                                             "registration finished!")));
  EXPECT_EQ(manager.getMaxFeatureLen(1), 4096);
}

// getMaxFeatureLen answers with an int: a model needing 2 GiB or more is left out of its cluster's length
// with an error line (it once gave an unchecked 4 GiB allocation and a negative length).
TEST_F(BusinessManager, FeatureMapsOf2GiBOrMoreAreRefused) {
  // 0x80000000 is 2147483648, the smallest count an int cannot hold; 0xFFFFFFFF is the largest
  // uint32.
  const std::string huge = liteModel(0x80000000u);
  const std::string largest = liteModel(0xFFFFFFFFu);
  NOLKBusinessManager manager(false);
  manager.registerModel(1, huge.data(), static_cast<int>(huge.size()));
  manager.registerModel(1, small_.data(), static_cast<int>(small_.size()));
  manager.registerModel(2, largest.data(), static_cast<int>(largest.size()));
  // The same 2 GiB limit is checked by setMaxFeatureLen, and the refusal logs the value.
  manager.setMaxFeatureLen(1, 0x80000000u);
  EXPECT_TRUE(log_.contains(managerError("setMaxFeatureLen", "max_feature_map_len 2147483648 of cluster 1 is 2 GiB "
                                                             "or more!")))
      << log_.dump();
  manager.finishRegistration();
  // Cluster 1 keeps only the small model's 1000. Cluster 2, whose only model is refused, still
  // exists with length 0 rather than -1.
  EXPECT_EQ(manager.getMaxFeatureLen(1), 1000);
  EXPECT_EQ(manager.getMaxFeatureLen(2), 0);
  EXPECT_TRUE(log_.contains(managerError("finishRegistration", "feature map bytes 2147483648 of a model of "
                                                               "cluster 1 are 2 GiB or more!")))
      << log_.dump();
  EXPECT_TRUE(log_.contains("feature map bytes 4294967295 of a model of cluster 2 are 2 GiB or more!"));
}

TEST_F(BusinessManager, PathModeReadsEveryFile) {
  const std::string small = nolktest::writeScratchFile("small.lite", small_);
  const std::string large = nolktest::writeScratchFile("large.lite", large_);
  // In path mode each call passes size 0, and the file is read by the manager itself.
  NOLKBusinessManager manager(true);
  EXPECT_TRUE(log_.contains("using_model_path : 1\n"));
  manager.registerModel(3, large.c_str(), 0);
  manager.registerModel(3, small.c_str(), 0);
  manager.registerModel(5, small.c_str(), 0);
  manager.finishRegistration();
  EXPECT_EQ(manager.getMaxFeatureLen(3), 4096);
  EXPECT_EQ(manager.getMaxFeatureLen(5), 1000);

  // A file that cannot be read is a model of no bytes.
  const std::string missing = nolktest::scratchDir() + "/missing.lite";
  NOLKBusinessManager broken(true);
  broken.registerModel(1, missing.c_str(), 0);
  // Clearing here shows the failure lines come from finishRegistration, not from registerModel.
  log_.clear();
  broken.finishRegistration();
  EXPECT_TRUE(log_.contains("Func: getMirnliteNet() --- Invalid flatbuffers model, model_size = 0")) << log_.dump();
  EXPECT_TRUE(log_.contains(managerError("finishRegistration", "Failed to get mirnlite net!")));
  EXPECT_EQ(broken.getMaxFeatureLen(1), -1);
}

TEST_F(BusinessManager, InvalidModelEndsTheRegistrationAtItsCluster) {
  NOLKBusinessManager manager(false);
  // Registered as clusters 3, 2, 1. Only cluster 1 survives, so clusters are taken in ascending
  // id. The invalid model stops the run inside cluster 2, dropping that cluster whole, valid model
  // included, and leaving cluster 3 unread.
  manager.registerModel(3, large_.data(), static_cast<int>(large_.size()));
  manager.registerModel(2, small_.data(), static_cast<int>(small_.size()));
  manager.registerModel(2, invalid_.data(), static_cast<int>(invalid_.size()));
  manager.registerModel(1, small_.data(), static_cast<int>(small_.size()));
  manager.finishRegistration();
  EXPECT_TRUE(log_.contains(managerError("getMirnliteNet", "Invalid flatbuffers model, model_size = " +
                                                               std::to_string(invalid_.size()))))
      << log_.dump();
  EXPECT_TRUE(log_.contains(managerError("finishRegistration", "Failed to get mirnlite net!")));
  EXPECT_EQ(manager.getMaxFeatureLen(1), 1000);
  EXPECT_EQ(manager.getMaxFeatureLen(2), -1);
  EXPECT_EQ(manager.getMaxFeatureLen(3), -1);

  // A second run does nothing, even with the cluster mended.
  log_.clear();
  // After a failed finish, a new registration and a second finish read no model. Cluster 4 stays
  // unknown and cluster 3 stays at -1.
  manager.registerModel(4, small_.data(), static_cast<int>(small_.size()));
  manager.finishRegistration();
  EXPECT_FALSE(log_.contains("net name")) << log_.dump();
  EXPECT_EQ(manager.getMaxFeatureLen(3), -1);
  EXPECT_EQ(manager.getMaxFeatureLen(4), -1);
}

TEST_F(BusinessManager, SameBufferTwiceKeepsItsFirstSize) {
  NOLKBusinessManager manager(false);
  manager.registerModel(1, large_.data(), static_cast<int>(large_.size()));
  // Too short to be a model: used, it would fail the registration.
  manager.registerModel(1, large_.data(), 4);
  manager.finishRegistration();
  // Both entries are read as the whole model, giving two net-name lines and no failure.
  EXPECT_EQ(log_.count("net name = test_net"), 2) << log_.dump();
  EXPECT_EQ(manager.getMaxFeatureLen(1), 4096);
}

}  // namespace
