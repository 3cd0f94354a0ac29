// The model container: an integrity-checked envelope around a classic model given as bytes. Each stored
// byte pair carries one logical byte (a nibble shift); the logical bytes are a 39-byte '|'-separated
// text header followed by the payload, checked by its length and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nolkllm {

// Maker mark: field 0 of every container header written for this system.
constexpr char kContainerMakerMark[] = "NOLK";
constexpr size_t kContainerMakerMarkSize = 4;
static_assert(sizeof(kContainerMakerMark) == kContainerMakerMarkSize + 1, "the mark is 4 bytes");

constexpr size_t kContainerHeaderSize = 39;
// Stored bytes beyond the payload: the header, plus one byte lost to the nibble shift.
constexpr size_t kContainerOverhead = kContainerHeaderSize + 1;

namespace container {

// Unwraps the n stored bytes. On success returns the payload (n - 40 bytes, allocated with new[]) and
// its size; on failure logs why and returns null. The caller fails the build with code 200.
std::unique_ptr<char[]> shift(const char* stored, size_t n, size_t* payload_size);

// Compares the payload's checksum of the given kind ("0" CRC-32; "1" md5 and "2" SHA256 are refused)
// with the header's checksum text.
bool check(const std::string& kind, const std::string& expected, const char* payload, size_t size);

// Standard reflected CRC-32 (IEEE 802.3) of `size` bytes; 0 for none.
uint32_t crc32(const char* data, size_t size);

// How a 32-bit value is written in the header: signed decimal, no padding.
std::string signedDecimal(uint32_t value);

}  // namespace container

}  // namespace nolkllm
