/*
 * Unwraps a model container. The stored bytes are decoded pairwise into logical bytes: the first
 * 39 form a '|'-separated header and the rest is the payload. shift checks the header's maker
 * mark, model kind, payload length and checksum kind, and only then decodes the payload. check
 * then compares the payload's CRC-32, written as signed decimal, with the header text. Any failed
 * step logs and returns null with a zero size.
 */
#include "base/file/model_container.h"

#include <array>
#include <new>
#include <vector>

#include "base/log/nolk_log.h"

namespace nolkllm {
namespace container {

namespace {

// Logical byte k: the low nibble of stored byte k, then the high nibble of stored byte k + 1.
char logicalByte(const char* stored, size_t k) {
  // For stored bytes 0xA1 then 0x2B this gives (0xA10 | 0x02) & 0xFF = 0x12. Because byte k + 1 is
  // read, n logical bytes need n + 1 stored ones.
  const auto hi = static_cast<uint8_t>(stored[k]);
  const auto lo = static_cast<uint8_t>(stored[k + 1]);
  return static_cast<char>(((hi << 4) | (lo >> 4)) & 0xFF);
}

void decode(const char* stored, size_t first, size_t count, char* out) {
  for (size_t i = 0; i < count; ++i) out[i] = logicalByte(stored, first + i);
}

// Splits at every '|'; zero bytes stay in the fields, and the text after the last '|' is a field too.
std::vector<std::string> splitHeader(const std::string& header) {
  // Starts with one empty field, so a header without '|' yields one field and "a||b" yields three.
  std::vector<std::string> fields(1);
  for (char c : header) {
    if (c == '|') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // 0xEDB88320 is the reflected IEEE polynomial; each entry is the CRC of one byte value.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint32_t crc32(const char* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// 0xFFFFFFFF becomes "-1" and 0x7FFFFFFF stays "2147483647", the form the header carries.
std::string signedDecimal(uint32_t value) { return std::to_string(static_cast<int32_t>(value)); }

bool check(const std::string& kind, const std::string& expected, const char* payload, size_t size) {
  if (kind == "1") {
    NOLK_LOGI(" Now use md5sum to check model file !!!");
    return false;
  }
  if (kind == "2") {
    NOLK_LOGI(" Now use SHA256 to check model file !!!");
    return false;
  }
  NOLK_LOGI(" Now use Crc32 to check model file !!!");
  const std::string result = signedDecimal(crc32(payload, size));
  NOLK_LOGI(" EncrypResult: %s ", result.c_str());
  if (result != expected) {
    NOLK_LOGE("Your sc file has been modified!");
    return false;
  }
  return true;
}

std::unique_ptr<char[]> shift(const char* stored, size_t n, size_t* payload_size) {
  *payload_size = 0;
  // Below 40 stored bytes even the header cannot be decoded.
  if (stored == nullptr || n < kContainerOverhead) {
    NOLK_LOGE(" Please provide valid security container file!");
    return nullptr;
  }
  std::string header(kContainerHeaderSize, '\0');
  decode(stored, 0, kContainerHeaderSize, &header[0]);
  const std::vector<std::string> fields = splitHeader(header);
  for (size_t i = 0; i < fields.size(); ++i) NOLK_LOGI(" %dth key: %s \n", static_cast<int>(i), fields[i].c_str());
  NOLK_LOGI(" Now check whether sc file was modified!");

  // A header of fewer than five fields cannot be checked at all: refused like a foreign mark.
  if (fields.size() < 5 || fields[0] != std::string(kContainerMakerMark, kContainerMakerMarkSize)) {
    NOLK_LOGE(" Sc file has been modified!");
    return nullptr;
  }
  if (fields[3] != "mirn" && fields[3] != "mirnlite") {
    NOLK_LOGE(" Original model file is not valid,we just support mirnlite and mirn at present!");
    return nullptr;
  }
  // For n = 1040 the payload is 1000 bytes, field 4 must read exactly "1000", and decode reads
  // stored bytes 39 through 1039.
  const size_t size = n - kContainerOverhead;
  if (fields[4] != std::to_string(size)) {
    NOLK_LOGE(" Original model file was modified!");
    return nullptr;
  }
  const std::string& kind = fields[1];
  // Kinds 1 and 2 pass here but are refused by check, so only kind 0 unwraps.
  if (kind != "0" && kind != "1" && kind != "2") {
    NOLK_LOGE(" Error : sc file has been modified!");
    return nullptr;
  }
  std::unique_ptr<char[]> payload(new (std::nothrow) char[size]);
  if (!payload) {
    NOLK_REFUSED_LINE(__func__, "out of memory");
    NOLK_LOGE("file Parse error!");
    return nullptr;
  }
  decode(stored, kContainerHeaderSize, size, payload.get());
  if (!check(kind, fields[2], payload.get(), size)) {
    NOLK_LOGE("file Parse error!");
    return nullptr;
  }
  *payload_size = size;
  return payload;
}

}  // namespace container
}  // namespace nolkllm
