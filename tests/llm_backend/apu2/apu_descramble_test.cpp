/*
 * Tests descrambleModelGraph, which rewrites a byte buffer in place under a 64-bit seed. A
 * known-answer case fixes the key words and the one log line it writes. Round trips show that a
 * second call restores the input for lengths from zero through partial words. Other cases show
 * that seeds 1 and 2 give different output, and pin std::mt19937_64 to its standard reference
 * value.
 */
#include "llm_backend/apu/apu_descramble.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "llm_backend/apu/descramble_seed.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

// Reads the 8 bytes at word * 8 as a little-endian value; the unsigned char cast keeps bytes of
// 0x80 and above from sign-extending.
uint64_t le_word(const std::vector<char>& b, size_t word) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(b[word * 8 + i])) << (8 * i);
  return w;
}

TEST(ApuDescramble, KeystreamIsThePublishedGenerator) {
  // The standard check of MT19937-64: the 10000th output from the default seed.
  std::mt19937_64 gen;
  gen.discard(9999);
  EXPECT_EQ(gen(), 9981545732273789042ULL);
}

TEST(ApuDescramble, KnownAnswerFromAFixedSeed) {
  // A zero buffer turns into the keystream itself: 128 key words, repeated, then key word 0's low bytes.
  nolktest::LogCapture log;
  // 2062 bytes are 257 whole words (2056 bytes) and a 6-byte tail, so a partial last word is
  // checked too.
  std::vector<char> buf(2 * 1024 + 14, 0);
  EXPECT_TRUE(descrambleModelGraph(buf.data(), buf.size(), 5489));
  EXPECT_EQ(le_word(buf, 0), 0xC96D191CF6F6AEA6ULL);
  EXPECT_EQ(le_word(buf, 1), 0x401F7AC78BC80F1CULL);
  EXPECT_EQ(le_word(buf, 127), 0xAC1E02DF1E10EF6FULL);
  EXPECT_EQ(le_word(buf, 128), 0xC96D191CF6F6AEA6ULL);
  EXPECT_EQ(le_word(buf, 255), 0xAC1E02DF1E10EF6FULL);
  EXPECT_EQ(le_word(buf, 256), 0xC96D191CF6F6AEA6ULL);
  const std::vector<char> tail(buf.end() - 6, buf.end());
  EXPECT_EQ(tail, (std::vector<char>{'\xA6', '\xAE', '\xF6', '\xF6', '\x1C', '\x19'}));
  // A successful call writes exactly one debug line under its tag.
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "decrypt model success.");
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_DEBUG);
  EXPECT_EQ(log.lines()[0].tag, "masktest");
}

TEST(ApuDescramble, RoundTrips) {
  std::mt19937 rng(114);
  // Lengths cover empty, shorter than one word, exactly one word, and sizes that are not multiples
  // of 8.
  for (size_t length : {size_t{0}, size_t{5}, size_t{8}, size_t{1030}, size_t{4099}}) {
    for (uint64_t seed : {uint64_t{1}, kDescrambleSeed, uint64_t{0xFEDCBA9876543210ULL}}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " seed " << seed);
      std::vector<char> original(length);
      for (char& c : original) c = static_cast<char>(rng());
      std::vector<char> buf = original;
      descrambleModelGraph(buf.data(), buf.size(), seed);
      // A change is required only from one whole word up.
      if (length >= 8) {
        EXPECT_NE(buf, original);
      }
      size_t changed = 0;
      for (size_t i = 0; i < length; ++i) changed += buf[i] != original[i];
      // At most length / 64 bytes may stay unchanged: for 4099 bytes that is 64, so at least 4035
      // must differ.
      EXPECT_GE(changed, length - length / 64) << "nearly every byte changes";
      // Applying it again with the same seed must restore the input exactly.
      descrambleModelGraph(buf.data(), buf.size(), seed);
      EXPECT_EQ(buf, original);
    }
  }
}

TEST(ApuDescramble, DifferentSeedsGiveDifferentKeystreams) {
  // Zero buffers make the two outputs show the seeds' keystreams directly.
  std::vector<char> a(64, 0), b(64, 0);
  descrambleModelGraph(a.data(), a.size(), 1);
  descrambleModelGraph(b.data(), b.size(), 2);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qel
