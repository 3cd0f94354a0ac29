// Unwrapping the model container: the nibble shift, the header fields in their checking order, the
// CRC-32 as signed decimal text, and the exact log lines of each refusal.
#include "base/file/model_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/model/lite_model_verifier.h"
#include "tests/support/lite_model/container_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using nolktest::ContainerFields;
using nolktest::wrapContainer;

// Prefixes of the lines logged by shift() and by check(). check() logs only when the checksum
// comparison fails.
const std::string kShift = "File: base/file/model_container.cpp, Func: shift() --- ";
const std::string kCheck = "File: base/file/model_container.cpp, Func: check() --- ";

struct Unwrapped {
  bool ok;
  std::string payload;
  // Only lines of priority 6 (ANDROID_LOG_ERROR) are kept, so info lines at a lower priority never
  // affect the comparisons.
  std::vector<std::string> errors;  // error lines, in order
};

Unwrapped unwrap(const std::string& stored) {
  nolktest::LogCapture log;
  // Starts at 99 so that a refusal shows shift() writes 0 to it, not merely leaves it alone.
  size_t size = 99;
  std::unique_ptr<char[]> payload = nolkllm::container::shift(stored.data(), stored.size(), &size);
  Unwrapped u{payload != nullptr, payload ? std::string(payload.get(), size) : std::string(), {}};
  if (!payload) {
    EXPECT_EQ(size, 0u);
  }
  for (const auto& line : log.lines()) {
    if (line.priority == 6) u.errors.push_back(line.text);
  }
  return u;
}

TEST(ModelContainer, Crc32KnownAnswersAsSignedDecimal) {
  struct Case {
    std::string data;
    uint32_t crc;
    std::string text;
  };
  // The signed text is the CRC read as a 32-bit two's-complement value, for example 0xCBF43926 =
  // 3421780262, minus 2^32, gives -873187034. 0x414FA339 is below 2^31 and stays positive. The
  // empty input gives 0.
  const Case cases[] = {
      {"123456789", 0xCBF43926u, "-873187034"},
      {"", 0u, "0"},
      {"a", 0xE8B7BE43u, "-390611389"},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u, "1095738169"},
  };
  for (const auto& c : cases) {
    const uint32_t crc = nolkllm::container::crc32(c.data.data(), c.data.size());
    EXPECT_EQ(crc, c.crc) << c.data;
    EXPECT_EQ(nolkllm::container::signedDecimal(crc), c.text) << c.data;
  }
}

TEST(ModelContainer, KnownCrcTextInTheHeaderUnwraps) {
  ContainerFields fields;
  // The header carries the signed decimal text, which is what a payload of "123456789" must match.
  fields.checksum = "-873187034";
  const Unwrapped u = unwrap(wrapContainer("123456789", fields));
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.payload, "123456789");
}

// Stored bytes of the header "NOLK|0|-641619654|mirnlite|3|" (ten zero bytes fill it to 39) and the
// payload 12 34 56, written out with S[0] = L[0] >> 4, S[k] = ((L[k-1] << 4) | (L[k] >> 4)) & 0xFF,
// S[n-1] = (L[n-2] << 4) & 0xFF.
const unsigned char kStoredContainer[] = {
    0x04, 0xE4, 0xF4, 0xC4, 0xB7, 0xC3, 0x07, 0xC2, 0xD3, 0x63, 0x43, 0x13, 0x63, 0x13, 0x93,
    0x63, 0x53, 0x47, 0xC6, 0xD6, 0x97, 0x26, 0xE6, 0xC6, 0x97, 0x46, 0x57, 0xC3, 0x37, 0xC0,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x60};

TEST(ModelContainer, DecodesAStoredByteVector) {
  std::string stored(reinterpret_cast<const char*>(kStoredContainer), sizeof(kStoredContainer));
  EXPECT_EQ(unwrap(stored).payload, "\x12\x34\x56");
  // The high nibble of the first stored byte and the low nibble of the last carry nothing.
  stored.front() = static_cast<char>(stored.front() | 0xF0);
  stored.back() = static_cast<char>(stored.back() | 0x0F);
  const Unwrapped u = unwrap(stored);
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.payload, "\x12\x34\x56");
}

TEST(ModelContainer, WriterStoresWithTheNibbleShift) {
  // Storing adds one byte. For 12 34 AB: S[0] = 0x12 >> 4 = 01, S[1] = 0x20 | 0x03 = 23, S[2] =
  // 0x40 | 0x0A = 4A, S[3] = 0xB0.
  EXPECT_EQ(nolktest::shiftStore("\x12\x34\xAB"), std::string("\x01\x23\x4A\xB0", 4));
  std::string payload("\x12\x34\x56", 3);
  EXPECT_EQ(wrapContainer(payload), std::string(reinterpret_cast<const char*>(kStoredContainer),
                                                sizeof(kStoredContainer)));
}

TEST(ModelContainer, EmptyPayloadUnwrapsAndThenFailsTheModelCheck) {
  const std::string stored = wrapContainer("");
  // The 39-byte header plus the byte that the shift adds. Such an unwrap succeeds, and the empty
  // payload then fails only the lite-model check.
  ASSERT_EQ(stored.size(), 40u);
  const Unwrapped u = unwrap(stored);
  ASSERT_TRUE(u.ok);
  EXPECT_TRUE(u.payload.empty());
  nolkllm::LiteModelVerifier verifier(reinterpret_cast<const uint8_t*>(u.payload.data()), u.payload.size());
  EXPECT_EQ(nolkllm::checkLiteModelBuffer(verifier), nullptr);
}

TEST(ModelContainer, RefusalsLogTheirMessages) {
  // Level 4 presumably limits the log to error lines, which the expected lists below then match
  // exactly.
  nolktest::NolkLogLevel level(4);
  const std::string payload(100, 'p');
  auto with = [&payload](void (*edit)(ContainerFields&)) {
    ContainerFields f;
    edit(f);
    return wrapContainer(payload, f);
  };
  const std::string sc_modified = kShift + " Sc file has been modified!";
  const std::string length_modified = kShift + " Original model file was modified!";
  const std::string bad_kind = kShift + " Original model file is not valid,we just support mirnlite and mirn at present!";
  const std::string bad_checksum_kind = kShift + " Error : sc file has been modified!";
  const std::string parse_error = kShift + "file Parse error!";
  std::string tampered = wrapContainer(payload);
  // Offset 60 lies past the stored header, so the mark, fields, kind and length still pass and
  // only the CRC comparison refuses.
  tampered[60] = static_cast<char>(tampered[60] ^ 0x10);  // one payload bit
  // 39 bytes with no '|' fill the whole header.
  std::string no_separator(39, 'N');
  no_separator += payload;
  // Only four fields before the zero padding, one short of what is needed.
  std::string four_fields = "NOLK|0|0|mirnlite";
  four_fields.resize(39, '\0');

  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> errors;
  };
  // Each row breaks one field and expects exactly the one refusal line of that field. The mark
  // must be exactly "NOLK". The kind must be exactly "mirnlite" or "mirn". The length must be the
  // bare decimal payload size, with no sign, leading zero or space. A checksum kind other than 0,
  // 1 or 2 has its own message, and kinds 1 and 2 end in a parse error. A CRC mismatch gives
  // check()'s line and then the parse error.
  const Case cases[] = {
      {"39 stored bytes", std::string(39, '\0'), {kShift + " Please provide valid security container file!"}},
      {"no stored bytes", std::string(), {kShift + " Please provide valid security container file!"}},
      {"other maker mark", with([](ContainerFields& f) { f.mark = "NOLX"; }), {sc_modified}},
      {"mark of 3 bytes", with([](ContainerFields& f) { f.mark = "NOL"; }), {sc_modified}},
      {"mark of 5 bytes", with([](ContainerFields& f) { f.mark = "NOLKK"; }), {sc_modified}},
      {"header without '|'", nolktest::shiftStore(no_separator), {sc_modified}},
      {"header of four fields", nolktest::shiftStore(four_fields + payload), {sc_modified}},
      {"model kind MIRN", with([](ContainerFields& f) { f.model_kind = "MIRN"; }), {bad_kind}},
      {"model kind mirnlit", with([](ContainerFields& f) { f.model_kind = "mirnlit"; }), {bad_kind}},
      {"length +100", with([](ContainerFields& f) { f.length = "+100"; }), {length_modified}},
      {"length 0100", with([](ContainerFields& f) { f.length = "0100"; }), {length_modified}},
      {"length 100 with a space", with([](ContainerFields& f) { f.length = " 100"; }), {length_modified}},
      {"length 101", with([](ContainerFields& f) { f.length = "101"; }), {length_modified}},
      {"checksum kind 3", with([](ContainerFields& f) { f.checksum_kind = "3"; }), {bad_checksum_kind}},
      {"checksum kind 00", with([](ContainerFields& f) { f.checksum_kind = "00"; }), {bad_checksum_kind}},
      {"checksum kind 1 (md5)", with([](ContainerFields& f) { f.checksum_kind = "1"; }), {parse_error}},
      {"checksum kind 2 (SHA256)", with([](ContainerFields& f) { f.checksum_kind = "2"; }), {parse_error}},
      {"payload changed", tampered, {kCheck + "Your sc file has been modified!", parse_error}},
      {"checksum with a plus sign", with([](ContainerFields& f) { f.checksum = "+1"; }),
       {kCheck + "Your sc file has been modified!", parse_error}},
  };
  for (const auto& c : cases) {
    const Unwrapped u = unwrap(c.stored);
    EXPECT_FALSE(u.ok) << c.name;
    EXPECT_EQ(u.errors, c.errors) << c.name;
  }
}

TEST(ModelContainer, AcceptedHeaderVariants) {
  const std::string payload(100, 'p');
  // Both accepted kinds unwrap with the payload intact and no error line.
  for (const char* kind : {"mirnlite", "mirn"}) {
    ContainerFields fields;
    fields.model_kind = kind;
    const Unwrapped u = unwrap(wrapContainer(payload, fields));
    EXPECT_TRUE(u.ok) << kind;
    EXPECT_EQ(u.payload, payload) << kind;
    EXPECT_TRUE(u.errors.empty()) << kind;
  }
  // Fields after the fifth are ignored.
  std::string header = "NOLK|0|" + nolkllm::container::signedDecimal(nolkllm::container::crc32(payload.data(), 100)) +
                       "|mirnlite|100|extra|more";
  // The header is padded with zero bytes to its fixed 39 bytes before the payload follows.
  header.resize(39, '\0');
  EXPECT_TRUE(unwrap(nolktest::shiftStore(header + payload)).ok);
}

TEST(ModelContainer, InfoLinesNameEachFieldAndTheCheck) {
  // Level 2 lets the info lines through, and the full sequence is compared in order.
  nolktest::NolkLogLevel level(2);
  nolktest::LogCapture log;
  size_t size = 0;
  const std::string stored = wrapContainer("123456789");
  ASSERT_NE(nolkllm::container::shift(stored.data(), stored.size(), &size), nullptr);
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) texts.push_back(line.text);
  // One line per header field, fields 0 to 5. Field 5 is the empty text after the final '|'. The
  // check lines follow, and the computed CRC is shown in the same signed form.
  const std::vector<std::string> expected = {
      " 0th key: NOLK \n",
      " 1th key: 0 \n",
      " 2th key: -873187034 \n",
      " 3th key: mirnlite \n",
      " 4th key: 9 \n",
      " 5th key:  \n",
      " Now check whether sc file was modified!",
      " Now use Crc32 to check model file !!!",
      " EncrypResult: -873187034 ",
  };
  EXPECT_EQ(texts, expected);
}

// Checksum kinds 1 and 2 each log their method once and then refuse without falling back to the
// CRC path.
TEST(ModelContainer, Md5AndShaNameThemselvesBeforeFailing) {
  nolktest::NolkLogLevel level(2);
  for (const auto& c : {std::make_pair("1", " Now use md5sum to check model file !!!"),
                        std::make_pair("2", " Now use SHA256 to check model file !!!")}) {
    nolktest::LogCapture log;
    ContainerFields fields;
    fields.checksum_kind = c.first;
    const std::string stored = wrapContainer("model", fields);
    size_t size = 0;
    EXPECT_EQ(nolkllm::container::shift(stored.data(), stored.size(), &size), nullptr);
    EXPECT_EQ(log.count(c.second), 1) << log.dump();
    EXPECT_EQ(log.count(" Now use Crc32"), 0) << log.dump();
  }
}

}  // namespace
