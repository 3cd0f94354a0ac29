/*
 * Builds container bytes: a fixed-size header of '|'-joined fields padded with zero bytes, then
 * the payload, the whole stored with the nibble shift.
 */
#include "tests/support/lite_model/container_writer.h"

#include <cstdint>
#include <stdexcept>

#include "base/file/model_container.h"

namespace nolktest {

std::string containerHeader(const std::string& payload, const ContainerFields& f) {
  using namespace nolkllm;
  const std::string mark = f.mark.empty() ? std::string(kContainerMakerMark, kContainerMakerMarkSize) : f.mark;
  // The checksum is the signed decimal text of the payload's CRC-32, so it covers the payload
  // alone, not the header.
  const std::string checksum =
      f.checksum.empty() ? container::signedDecimal(container::crc32(payload.data(), payload.size())) : f.checksum;
  const std::string length = f.length.empty() ? std::to_string(payload.size()) : f.length;
  std::string header = mark + "|" + f.checksum_kind + "|" + checksum + "|" + f.model_kind + "|" + length + "|";
  if (header.size() > kContainerHeaderSize) throw std::invalid_argument("container header too long: " + header);
  header.resize(kContainerHeaderSize, '\0');
  return header;
}

std::string shiftStore(const std::string& logical) {
  std::string stored(logical.size() + 1, '\0');
  auto byte = [&logical](size_t k) { return static_cast<uint8_t>(logical[k]); };
  if (logical.empty()) return stored;
  stored[0] = static_cast<char>(byte(0) >> 4);
  // Each stored byte joins the low nibble of one logical byte with the high nibble of the next:
  // {0xAB, 0xCD} is stored as {0x0A, 0xBC, 0xD0}. An empty input gives one zero byte.
  for (size_t k = 1; k < logical.size(); ++k) stored[k] = static_cast<char>(((byte(k - 1) << 4) | (byte(k) >> 4)) & 0xFF);
  stored[logical.size()] = static_cast<char>((byte(logical.size() - 1) << 4) & 0xFF);
  return stored;
}

std::string wrapContainer(const std::string& payload, const ContainerFields& fields) {
  return shiftStore(containerHeader(payload, fields) + payload);
}

}  // namespace nolktest
