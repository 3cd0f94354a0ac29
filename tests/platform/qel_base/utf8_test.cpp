/*
 * Tests the two UTF-8 helpers from qel_base: isCompleteUTF8Char, which tells whether a streamed
 * piece of text can be released or must wait for more bytes, and remove_illegal_utf8_chars, which
 * drops ill-formed sequences. Hand-written tables pin the edge cases. Random byte strings are
 * checked against iconv as an independent judge. Valid text built from edge code points is cut at
 * every byte to check that the held-back decision depends only on where the cut falls.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qel_base.h"

namespace {

// Only an ending that some valid character could still extend is judged incomplete. Overlong,
// surrogate, out-of-range and stray bytes count as complete, because waiting for more bytes can
// never make them valid.
TEST(IsCompleteUTF8Char, HoldsBackOnlyEndingsThatCanStillComplete) {
  struct Case {
    const char* text;
    bool complete;
    const char* why;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {"abc", true, "ASCII"},
      {"caf\xC3\xA9", true, "two-byte character"},
      {"\xE4\xBD\xA0", true, "three-byte character"},
      {"\xF0\x9F\x98\x80", true, "four-byte character"},
      {"caf\xC3", false, "two-byte lead alone"},
      {"a\xE4\xBD", false, "three-byte character missing one byte"},
      {"abc\xE4", false, "three-byte lead alone"},
      {"\xF0\x9F\x98", false, "four-byte character missing one byte"},
      {"\xF0", false, "four-byte lead alone"},
      {"\xE0", false, "E0 can still complete with A0..BF"},
      {"\xED", false, "ED can still complete with 80..9F"},
      {"\xF4\x8F", false, "F4 8F can still reach U+10FFFF"},
      {"\xC0", true, "overlong lead never completes"},
      {"\xC1", true, "overlong lead never completes"},
      {"\xE0\x80", true, "overlong three-byte prefix"},
      {"\xF0\x8F", true, "overlong four-byte prefix"},
      {"\xED\xA0", true, "surrogate prefix"},
      {"\xF4\x90", true, "prefix above U+10FFFF"},
      {"\xF5", true, "invalid lead"},
      {"\xFF", true, "invalid byte"},
      {"\x80", true, "stray continuation byte"},
      {"a\x80\x80\x80\x80", true, "more continuation bytes than any character has"},
      {"\xC3\xA9\x80", true, "continuation byte after a complete character"},
  };
  for (const Case& c : cases) EXPECT_EQ(qel::isCompleteUTF8Char(c.text), c.complete) << c.why;
  // A null pointer is judged complete, the same as empty text.
  EXPECT_TRUE(qel::isCompleteUTF8Char(nullptr));
}

// Each ill-formed sequence is removed whole, and the valid characters on either side of it are
// kept intact.
TEST(RemoveIllegalUTF8Chars, KeepsWellFormedSequencesAndDropsTheRest) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  const Case cases[] = {
      {"hello", "hello", "ASCII"},
      {"h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80",
       "two-, three- and four-byte characters"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "U+0000 is valid"},
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF", "smallest and largest two-byte values"},
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80", "around the surrogates"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "U+10FFFF"},
      {"a\xC0\xAF" "b", "ab", "overlong two-byte '/'"},
      {"a\xE0\x80\xAF" "b", "ab", "overlong three-byte '/'"},
      {"a\xF0\x80\x80\xAF" "b", "ab", "overlong four-byte '/'"},
      {"a\xED\xA0\x80" "b", "ab", "high surrogate"},
      {"a\xED\xBF\xBF" "b", "ab", "low surrogate"},
      {"a\xF4\x90\x80\x80" "b", "ab", "above U+10FFFF"},
      {"a\xE4\xBD", "a", "truncated at the end"},
      {"a\xE4\xBD" "b", "ab", "truncated in the middle"},
      {"\xF0\x9F\x98" "\xC3\xA9", "\xC3\xA9", "truncated four-byte before a valid character"},
      {"\x80" "a\xBF", "a", "stray continuation bytes"},
      {"\xFE" "x\xFF\xF8\x88\x80\x80\x80", "x", "bytes that never start a character"},
      {"\xC3\xA9\x80", "\xC3\xA9", "continuation byte after a character"},
  };
  for (const Case& c : cases) EXPECT_EQ(qel::remove_illegal_utf8_chars(c.in), c.out) << c.why;
}

// glibc's converter as an independent judge of well-formed UTF-8.
bool iconv_accepts(const std::string& text) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // iconv takes non-const char pointers, so it works on a copy of the text.
  std::string in = text;
  // Each input byte yields at most one 4-byte UTF-32 unit, so size*4 bytes is enough; the extra 4
  // keeps the buffer non-empty for empty input.
  std::string out(text.size() * 4 + 4, '\0');
  char* in_ptr = in.data();
  char* out_ptr = out.data();
  size_t in_left = in.size(), out_left = out.size();
  const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  // Invalid or truncated input makes iconv return -1; in_left being 0 confirms every byte was
  // consumed.
  return rc != static_cast<size_t>(-1) && in_left == 0;
}

TEST(RemoveIllegalUTF8Chars, RandomBytesBecomeValidUTF8AndValidTextIsKept) {
  std::mt19937 rng(20261214);
  // Bytes weighted towards lead and continuation bytes so that near-valid sequences are common.
  const unsigned char alphabet[] = {'a', 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                    0xDF, 0xE0, 0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  int changed = 0;
  // There are 3000 strings of 0 to 12 bytes each. The cleaned text must always be valid, and text
  // that was already valid must come back unchanged.
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text.push_back(static_cast<char>(alphabet[pick(rng)]));
    const std::string clean = qel::remove_illegal_utf8_chars(text);
    ASSERT_TRUE(iconv_accepts(clean)) << "case " << i;
    if (iconv_accepts(text)) {
      ASSERT_EQ(clean, text) << "case " << i;
    } else {
      ++changed;
    }
  }
  // This guards the alphabet: unless most inputs are invalid, the removal path would hardly be
  // exercised.
  EXPECT_GT(changed, 1000);
}

// Plain UTF-8 encoder with no range or surrogate checks, so it relies on the edges table holding
// only valid code points. Example: 0x4F60 becomes E4 (0xE0|4), BD (0x80|0x3D), A0 (0x80|0x20).
std::string encode(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Streaming cuts text at arbitrary bytes: every cut inside a character must be held back, every cut
// between characters released.
TEST(IsCompleteUTF8Char, EveryCutOfValidTextIsJudgedByItsPosition) {
  std::mt19937 rng(7);
  // Code points at the edges of each sequence length and of the surrogate gap.
  const char32_t edges[] = {0x01,   0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                            0xE000, 0xFFFF, 0x10000, 0x10FFFF, 0x4F60, 0x1F600};
  std::uniform_int_distribution<size_t> pick(0, sizeof(edges) / sizeof(edges[0]) - 1);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Offset 0 and the end of each appended character are the only cuts that fall between
    // characters.
    std::vector<size_t> boundaries = {0};
    for (int n = 0; n < 5; ++n) {
      text += encode(edges[pick(rng)]);
      boundaries.push_back(text.size());
    }
    ASSERT_TRUE(iconv_accepts(text));
    // Cutting starts at 1, so the empty prefix is skipped; the last cut, the whole text, is always
    // a boundary.
    for (size_t cut = 1; cut <= text.size(); ++cut) {
      const bool at_boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
      ASSERT_EQ(qel::isCompleteUTF8Char(text.substr(0, cut).c_str()), at_boundary) << "case " << i << " cut " << cut;
    }
  }
}

}  // namespace
