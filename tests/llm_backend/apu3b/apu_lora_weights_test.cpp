// The LoRA weights reader: the section checks in order with their messages, the version rule, and the
// sizes of the built-in adapter.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <sstream>

#include "llm_backend/apu/apu_lora_weights.h"
#include "tests/llm_backend/apu3b/model_dir.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace {

using apu3btest::lora_file_bytes;

// Holds one zero-filled string per size, plus raw pointers into those strings for the reader to
// write through; sizes is kept so a test can pass it as the targets.
struct Buffers {
  explicit Buffers(const std::vector<size_t>& sizes) : sizes(sizes) {
    for (size_t s : sizes) storage.emplace_back(s, '\0');
    // The pointers are taken only after every string has been placed, so no later growth of
    // storage can move the strings they point into.
    for (auto& b : storage) pointers.push_back(&b[0]);
  }
  std::vector<size_t> sizes;
  std::vector<std::string> storage;
  std::vector<void*> pointers;
};

// Targets go to the reader separately from the buffers, which lets a case pass, say, two buffers
// and one target.
bool read(const std::string& bytes, Buffers& buffers, std::vector<size_t> targets) {
  std::istringstream in(bytes);
  return qel::read_lora_weights(in, buffers.pointers, targets);
}

// lora_file_bytes fills section i with byte i+1, so sections of 3, 1 and 5 bytes read back as
// three 1s, one 2 and five 3s; the log numbers sections from zero, so the last is "2-th".
TEST(LoraWeights, ReadsEachSectionIntoItsBuffer) {
  Buffers b({3, 1, 5});
  nolktest::LogCapture log;
  ASSERT_TRUE(read(lora_file_bytes(1, {3, 1, 5}), b, b.sizes)) << log.dump();
  EXPECT_EQ(b.storage[0], std::string(3, 1));
  EXPECT_EQ(b.storage[1], std::string(1, 2));
  EXPECT_EQ(b.storage[2], std::string(5, 3));
  EXPECT_TRUE(log.contains("Reading 2-th Lora weights of size 5"));
  EXPECT_FALSE(log.contains("Unsupported"));
}

// Version 2 is above the supported 1: the reader logs the warning exactly once and still fills
// both buffers.
TEST(LoraWeights, NewerVersionIsLoggedAndReadWhenTheRestMatches) {
  Buffers b({2, 2});
  nolktest::LogCapture log;
  EXPECT_TRUE(read(lora_file_bytes(2, {2, 2}), b, b.sizes)) << log.dump();
  EXPECT_EQ(log.count("Unsupported Lora bin version: 2. Supported version is <= 1"), 1) << log.dump();
  EXPECT_EQ(b.storage[0], std::string(2, 1));
  EXPECT_EQ(b.storage[1], std::string(2, 2));
}

// Each case breaks one rule. Its message must appear exactly once, and every logged line must be
// at error priority, so no case can pass by way of an unrelated warning.
TEST(LoraWeights, EveryMismatchIsRefusedWithItsMessage) {
  // Overwrites only the 32-bit section count at byte offset 4, leaving the size list and the
  // sections as they were; 0xFFFFFFF0 read as a signed 32-bit value is -16, which is what the
  // message shows.
  auto with_count = [](std::string bytes, uint32_t n) {
    std::memcpy(&bytes[4], &n, 4);
    return bytes;
  };
  // 8 header bytes, two 4-byte sizes (the list ends at byte 16), then 4 + 6 = 10 section bytes, 26
  // in all. Cutting it to 12 bytes stops inside the size list, one appended byte leaves 11 section
  // bytes against 10 declared, and one removed byte leaves 9.
  const std::string good = lora_file_bytes(1, {4, 6});
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<size_t> buffers, targets;
    std::string message;
  } cases[] = {
      {"buffers and targets differ", good, {4, 6}, {4}, "Check failed: numBuffers == targetSizes.size() (numBuffers = 2, targetSizes.size() = 1)"},
      {"section count differs", lora_file_bytes(1, {4, 6, 1}), {4, 6}, {4, 6}, "Mismatch number of Lora inputs: Expected 2 but have 3."},
      // A huge count is refused before any size is read or allocated.
      {"huge section count", with_count(good, 0xFFFFFFF0u), {4, 6}, {4, 6}, "Mismatch number of Lora inputs: Expected 2 but have -16."},
      {"file shorter than its size list", good.substr(0, 12), {4, 6}, {4, 6},
       "Check failed: loraWeightsFileSize == loraWeightSectionOffset (loraWeightsFileSize = 12, loraWeightSectionOffset = 16)"},
      {"one extra byte", good + "x", {4, 6}, {4, 6},
       "Mismatch of Lora weights sizes available in the actual file (11) and sizes described in the bin (10)."},
      {"one byte missing", good.substr(0, good.size() - 1), {4, 6}, {4, 6},
       "Mismatch of Lora weights sizes available in the actual file (9) and sizes described in the bin (10)."},
      {"targets sum differs", good, {4, 7}, {4, 7}, "Mismatch between Lora input buffer total size (11) and actual Lora weights size (10)"},
      {"section sizes in another order", good, {6, 4}, {6, 4}, "Lora input 0: Expected to read 4 but require 6 instead."},
      {"header cut short", good.substr(0, 6), {4, 6}, {4, 6}, "Lora weights not loaded."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffers b(c.buffers);
    nolktest::LogCapture log;
    // Sizes are compared before anything is copied, so a refused file never needs buffers that
    // match its sections.
    EXPECT_FALSE(read(c.bytes, b, c.targets));
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
    for (const auto& line : log.lines()) EXPECT_EQ(line.priority, ANDROID_LOG_ERROR) << line.text;
  }
}

// load_lora_bin on a missing path logs the failure and leaves the stream unopened; the reader then
// refuses that stream with "Lora weights not loaded." exactly once.
TEST(LoraWeights, FailedStreamAndMissingFile) {
  nolktest::LogCapture log;
  std::ifstream in;
  const std::string path = nolktest::scratchDir() + "/no_such_lora.bin";
  qel::load_lora_bin(in, path);
  EXPECT_TRUE(log.contains("Failed to load Lora weights file: " + path));
  EXPECT_FALSE(qel::read_lora_weights(in, {}, {}));
  EXPECT_EQ(log.count("Lora weights not loaded."), 1) << log.dump();

  // An empty adapter is an empty file list.
  std::ofstream(nolktest::scratchDir() + "/empty_lora.bin") << lora_file_bytes(1, {});
  // The file holds only the 8-byte header with a count of 0, and the reader accepts it with no
  // buffers and no targets.
  std::ifstream empty;
  qel::load_lora_bin(empty, nolktest::scratchDir() + "/empty_lora.bin");
  EXPECT_TRUE(qel::read_lora_weights(empty, {}, {}));
}

TEST(LoraWeights, BuiltinAdapterSections) {
  // 224 inputs are 16 rounds of the 14 target modules.
  const qel::apu_lora_dims d = qel::builtin_lora_dims();
  EXPECT_EQ(d.target_modules, 14);
  EXPECT_EQ(d.lora_input_size, 224);
  const std::vector<int64_t> sizes = qel::lora_target_module_sizes(d);
  EXPECT_EQ(sizes, (std::vector<int64_t>{163840, 163840, 163840, 32768, 163840, 32768, 163840, 163840, 163840, 442368,
                                         163840, 442368, 442368, 163840}));
  // 224 buffers repeating the 14 modules: the reader accepts a file of exactly those sections.
  std::vector<size_t> targets;
  // j % 14 cycles through the module sizes, so input 223 takes module 223 % 14 = 13, whose size is
  // 163840.
  for (int j = 0; j < d.lora_input_size; ++j) targets.push_back(static_cast<size_t>(sizes[j % d.target_modules]));
  std::vector<uint32_t> sections(targets.begin(), targets.end());
  const std::string bytes = lora_file_bytes(1, sections);
  // 8 header bytes, 4 bytes per size for 224 sizes, and each module's section repeated 224 / 14 =
  // 16 times.
  EXPECT_EQ(bytes.size(), 8 + 4 * 224 + 16 * std::accumulate(sizes.begin(), sizes.end(), int64_t{0}));
  Buffers b(targets);
  nolktest::LogCapture log;
  EXPECT_TRUE(read(bytes, b, targets)) << log.dump();
  // Section 223 is filled with byte 224, since lora_file_bytes writes i + 1; as a char that value
  // wraps.
  EXPECT_EQ(b.storage[223], std::string(163840, static_cast<char>(224)));
  // The same buffers are reused: one trailing byte is enough to make the reader refuse the whole
  // file on its size check.
  EXPECT_FALSE(read(bytes + "x", b, targets));
  EXPECT_TRUE(log.contains("Mismatch of Lora weights sizes available in the actual file")) << log.dump();
}

}  // namespace
