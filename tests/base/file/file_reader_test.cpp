// Model-file reader: whole-file reads, the length written to the build record, buffer ownership.
#include "base/file/file_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/config/build_record.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"
#include "tests/support/test_paths.h"

namespace {

using nolkllm::BuildRecord;
using nolkllm::ModelFileReader;

// Prefix of the reader's log lines. Each function name follows it, then "() --- ", and the failure
// lines add a further space.
const char kPrefix[] = "File: base/file/file_reader.cpp, Func: ";

TEST(ModelFileReader, ReadsWholeFilesAndRecordsTheLength) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // An empty file still yields a non-null buffer. Embedded NUL, 0xFF and line-end bytes come back
  // unchanged, and 70000 bytes tests a larger read.
  const Case cases[] = {
      {"empty", ""},
      {"binary", std::string("\0\x01\xff\n\r", 5)},
      {"large", std::string(70000, 'm')},
  };
  for (const Case& c : cases) {
    const std::string path = nolktest::writeScratchFile(std::string("reader_") + c.name, c.bytes);
    ModelFileReader reader;
    BuildRecord record;
    // Preset to 99 so the check below shows the read overwrote it, even for the empty file's 0.
    record.runtime_config.model_length = 99;
    // Level 1 lets the info line with the path and length through.
    nolktest::NolkLogLevel level(1);
    nolktest::LogCapture log;
    const char* buffer = reader._readModelFile(path.c_str(), record);
    ASSERT_NE(buffer, nullptr) << c.name;
    EXPECT_EQ(record.runtime_config.model_length, c.bytes.size()) << c.name;
    EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes) << c.name;
    // Each successful read adds one record that holds its buffer.
    EXPECT_EQ(reader.recordCount(), 1u);
    EXPECT_TRUE(log.contains("Model file path: " + path + ", length " + std::to_string(c.bytes.size())))
        << log.dump();
  }
}

TEST(ModelFileReader, KeepsEveryBufferUntilReleasedOnce) {
  const std::string a = nolktest::writeScratchFile("reader_a", "first file");
  const std::string b = nolktest::writeScratchFile("reader_b", "second");
  ModelFileReader reader;
  BuildRecord record;
  const char* first = reader._readModelFile(a.c_str(), record);
  const char* second = reader._readModelFile(b.c_str(), record);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The record holds only the length of the latest read: "second" has 6 bytes.
  EXPECT_EQ(record.runtime_config.model_length, 6u);  // the last file read
  EXPECT_EQ(reader.recordCount(), 2u);
  // The first buffer stays intact while the second is read.
  EXPECT_EQ(std::string(first, 10), "first file");
  EXPECT_EQ(std::string(second, 6), "second");
  // Frees every kept buffer at once. A second call, with nothing left, is harmless.
  reader._unmapModelFile();
  EXPECT_EQ(reader.recordCount(), 0u);
  reader._unmapModelFile();
  EXPECT_EQ(reader.recordCount(), 0u);
}

// A file that cannot be opened adds no record, leaves the recorded length at its old value (7) and
// logs exactly one line naming the path.
TEST(ModelFileReader, MissingFileLogsThePathAndRecordsNothing) {
  const std::string path = nolktest::scratchDir() + "/no_such_model";
  ModelFileReader reader;
  BuildRecord record;
  record.runtime_config.model_length = 7;
  nolktest::LogCapture log;
  EXPECT_EQ(reader._readModelFile(path.c_str(), record), nullptr);
  EXPECT_EQ(reader.recordCount(), 0u);
  EXPECT_EQ(record.runtime_config.model_length, 7u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, std::string(kPrefix) + "_readModelFile() ---  Failed to open input file:" + path);
}

TEST(ModelFileReader, UnreadableAndNullPathsFail) {
  ModelFileReader reader;
  BuildRecord record;
  nolktest::LogCapture log;
  // A directory opens but yields no length and no bytes.
  EXPECT_EQ(reader._readModelFile(nolktest::scratchDir().c_str(), record), nullptr);
  EXPECT_EQ(log.count("_readModelFile() --- Failed to read input file!"), 1) << log.dump();
  // A null path is refused before any file access.
  EXPECT_EQ(reader._readModelFile(nullptr, record), nullptr);
  EXPECT_EQ(log.count("_readModelFile() --- Modelpath or model_size is null pointer."), 1) << log.dump();
  EXPECT_EQ(reader.recordCount(), 0u);
}

TEST(ModelFileReader, CreateModelYieldsBufferAndLength) {
  const std::string path = nolktest::writeScratchFile("reader_registered", "cluster model");
  ModelFileReader reader;
  uint64_t length = 1;
  // Returns the buffer and writes its length, 13 for "cluster model", into `length`.
  const char* buffer = reader.createModel(path.c_str(), length);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(std::string(buffer, 13), "cluster model");
  EXPECT_EQ(reader.recordCount(), 1u);

  nolktest::LogCapture log;
  // A null path also resets `length` to 0. Neither failure adds a record, so the count stays 1.
  EXPECT_EQ(reader.createModel(nullptr, length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(log.count("createModel() --- Modelpath or model_size is null pointer."), 1) << log.dump();
  EXPECT_EQ(reader.createModel((nolktest::scratchDir() + "/absent").c_str(), length), nullptr);
  EXPECT_EQ(log.count("createModel() ---  Failed to open input file:"), 1) << log.dump();
  EXPECT_EQ(reader.recordCount(), 1u);
}

}  // namespace
