/*
 * Exercises the weight-file readers on scratch files. `get_file_size` returns the byte count, or 0
 * with an error line for a missing file or a 2 GiB one. `read_file_region` copies what the file
 * holds of a region and sets its return code only on failure. `read_file_two_threads` splits the
 * destination between two threads and returns 0 or -1. Errors are logged under the "masktest" tag.
 * `limit_thread_starts` makes a thread start fail, so a half-finished two-thread read can be
 * observed.
 */
#include "llm_backend/apu/apu_weights_io.h"

#include <android/log.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "llm_backend/common/thread_start.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace qel {
namespace {

// A seeded generator, so each file's contents are reproducible from its seed.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string missing_path() { return nolktest::scratchDir() + "/no_such_weights.bin"; }

TEST(ApuWeightsIo, FileSizeProbe) {
  const std::string path = nolktest::writeScratchFile("size.bin", random_bytes(12345, 1));
  EXPECT_EQ(get_file_size(path.c_str()), 12345);
  EXPECT_EQ(get_file_size(nolktest::writeScratchFile("empty.bin", "").c_str()), 0);

  nolktest::LogCapture log;
  EXPECT_EQ(get_file_size(missing_path().c_str()), 0);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "weights file0 open failed.");
  EXPECT_EQ(log.lines()[0].tag, "masktest");
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_ERROR);
}

TEST(ApuWeightsIo, FileSizeBeyond32BitsIsRefused) {
  // A sparse file of 2 GiB does not fit the loaders' 32-bit sizes.
  const std::string path = nolktest::scratchDir() + "/huge.bin";
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);
  close(fd);
  nolktest::LogCapture log;
  EXPECT_EQ(get_file_size(path.c_str()), 0);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "weights file too large: " + path);
  unlink(path.c_str());
}

TEST(ApuWeightsIo, RegionReads) {
  const std::string data = random_bytes(1000, 2);
  const std::string path = nolktest::writeScratchFile("region.bin", data);
  struct Case {
    int offset, length;
    int filled;  // bytes the file holds for the region; the rest keeps its contents
  };
  // filled is capped by the end of the file. {900, 300} gets 100 bytes because the file ends at
  // 1000, and offset 1000 gets none.
  const Case cases[] = {{0, 1000, 1000}, {100, 50, 50}, {999, 1, 1}, {900, 300, 100}, {1000, 10, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    nolktest::LogCapture log;
    std::string dst(static_cast<size_t>(c.length) + 4, '#');
    int rc = 7;  // untouched on success
    read_file_region(&dst[0], path, c.offset, c.length, &rc);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(dst.substr(0, c.filled), data.substr(c.offset, c.filled));
    // The rest of dst, including the 4 spare bytes, keeps its '#' fill, so a short read writes
    // nothing past the bytes it got.
    EXPECT_EQ(dst.substr(c.filled), std::string(dst.size() - c.filled, '#'));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

TEST(ApuWeightsIo, RegionReadFailures) {
  nolktest::LogCapture log;
  int rc = 0;
  char dst[8];
  read_file_region(dst, missing_path(), 0, 8, &rc);
  EXPECT_EQ(rc, -1);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "open weights file failed.");
  EXPECT_EQ(log.lines()[0].tag, "masktest");

  // A directory opens but cannot be read.
  log.clear();
  rc = 0;
  read_file_region(dst, nolktest::scratchDir(), 0, 8, &rc);
  EXPECT_EQ(rc, -1);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "fail to read weights file.");
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_ERROR);
}

TEST(ApuWeightsIo, TwoThreadSplitEqualsTheFile) {
  // Sizes 1 and odd sizes make halves that cannot be equal, down to one half of at most a single
  // byte.
  for (size_t size : {size_t{1}, size_t{2}, size_t{4097}, size_t{100001}}) {
    SCOPED_TRACE(size);
    const std::string data = random_bytes(size, static_cast<unsigned>(size));
    const std::string path = nolktest::writeScratchFile("split.bin", data);
    const int probed = get_file_size(path.c_str());
    ASSERT_EQ(probed, static_cast<int>(size));
    std::string dst(size, '\0');
    EXPECT_EQ(read_file_two_threads(&dst[0], path, probed), 0);
    EXPECT_EQ(dst, data);
  }
}

TEST(ApuWeightsIo, TwoThreadSplitOfAShortFileFillsWhatItHolds) {
  const std::string data = random_bytes(301, 5);
  const std::string path = nolktest::writeScratchFile("short.bin", data);
  std::string dst(1001, '#');
  // Asking for 1001 bytes of a 301-byte file still returns 0. The file's bytes arrive, and the
  // rest of dst keeps its fill.
  EXPECT_EQ(read_file_two_threads(&dst[0], path, 1001), 0);
  EXPECT_EQ(dst.substr(0, 301), data);
  EXPECT_EQ(dst.substr(301), std::string(700, '#'));
}

TEST(ApuWeightsIo, TwoThreadOpenFailureJoinsBothThreads) {
  nolktest::LogCapture log;
  std::string dst(64, '#');
  // 63 bytes are requested from a 64-byte buffer, and all 64 must keep their '#' after both opens
  // fail.
  EXPECT_EQ(read_file_two_threads(&dst[0], missing_path(), 63), -1);
  // Both threads have reported by the time the call returns.
  EXPECT_EQ(log.count("open weights file failed."), 2) << log.dump();
  EXPECT_EQ(dst, std::string(64, '#'));
}

TEST(ApuWeightsIo, TwoThreadSplitWithARefusedThreadFailsAfterTheOtherFinished) {
  const std::string data = random_bytes(64, 9);
  const std::string path = nolktest::writeScratchFile("refused.bin", data);
  std::string dst(64, '#');
  nolktest::LogCapture log;
  // Only one thread may start, so the second is refused. Only the first half, bytes 0..31, is
  // read, and the call returns -1.
  limit_thread_starts(1);
  EXPECT_EQ(read_file_two_threads(&dst[0], path, 64), -1);
  // -1 lifts the limit for later tests.
  limit_thread_starts(-1);
  EXPECT_EQ(log.count("load weights: failed to start a thread"), 1) << log.dump();
  EXPECT_EQ(dst, data.substr(0, 32) + std::string(32, '#'));  // the first half, joined before the return
}

}  // namespace
}  // namespace qel
