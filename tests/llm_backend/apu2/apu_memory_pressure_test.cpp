/*
 * Checks the memory-pressure helpers against scratch files. `set_memory_pressure_trigger` writes
 * "1\n", `shrink_zcache` writes "0_-1\n" and `clear_memory_pressure_trigger` writes "0\n", each
 * replacing the earlier contents and logging nothing. When a path cannot be opened, each call logs
 * one error line under the "_Q_llm_util-" tag and still returns. The default `MemoryPressureFiles`
 * holds the fixed sysfs paths.
 */
#include "llm_backend/apu/apu_memory_pressure.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace qel {
namespace {

// Reads the whole file in binary mode, so a byte left over from the stale contents or a missing
// trailing newline fails the exact comparison.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ApuMemoryPressure, DefaultsAreTheDevicePaths) {
  const MemoryPressureFiles files;
  EXPECT_EQ(files.trigger, "/sys/block/zram0/gswapd/trigger");
  EXPECT_EQ(files.shrink, "/sys/zcache/shrink");
}

TEST(ApuMemoryPressure, WritesReplaceTheFiles) {
  MemoryPressureFiles files;
  // Starting from longer stale contents proves that each write truncates the file rather than
  // appending or overwriting in place.
  files.trigger = nolktest::writeScratchFile("trigger", "stale contents\n");
  files.shrink = nolktest::writeScratchFile("shrink", "stale contents\n");
  nolktest::LogCapture log;
  set_memory_pressure_trigger(files);
  EXPECT_EQ(read_all(files.trigger), "1\n");
  shrink_zcache(files);
  EXPECT_EQ(read_all(files.shrink), "0_-1\n");
  clear_memory_pressure_trigger(files);
  EXPECT_EQ(read_all(files.trigger), "0\n");
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(ApuMemoryPressure, MissingFilesAreLoggedAndIgnored) {
  MemoryPressureFiles files;
  files.trigger = nolktest::scratchDir() + "/no_dir/trigger";
  files.shrink = nolktest::scratchDir() + "/no_dir/shrink";
  nolktest::LogCapture log;
  set_memory_pressure_trigger(files);
  clear_memory_pressure_trigger(files);
  shrink_zcache(files);
  // Both trigger calls report the same trigger path, so there are exactly three lines, in call
  // order: trigger, trigger, shrink.
  ASSERT_EQ(log.lines().size(), 3u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "no trigger file: " + files.trigger);
  EXPECT_EQ(log.lines()[1].text, "no trigger file: " + files.trigger);
  EXPECT_EQ(log.lines()[2].text, "no shrink file: " + files.shrink);
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(l.tag, "_Q_llm_util-");
  }
}

}  // namespace
}  // namespace qel
