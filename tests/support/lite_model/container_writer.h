// Writes model containers for tests: a '|'-separated header of 39 bytes, then the payload, stored with
// the nibble shift S[0] = L[0] >> 4, S[k] = (L[k-1] << 4) | (L[k] >> 4), S[n-1] = L[n-2] << 4.
#pragma once

#include <string>

namespace nolktest {

// Header fields; empty checksum or length texts are filled from the payload.
struct ContainerFields {
  std::string mark;  // defaults to the system's maker mark
  std::string checksum_kind = "0";
  std::string checksum;
  std::string model_kind = "mirnlite";
  std::string length;
};

// The 39 header bytes: the fields joined by '|', a closing '|', and zero bytes up to 39 (so the padding
// is an extra field, which readers ignore).
std::string containerHeader(const std::string& payload, const ContainerFields& fields = {});

// Stores the logical bytes with the nibble shift; the result is one byte longer.
std::string shiftStore(const std::string& logical);

// A whole container for `payload`.
std::string wrapContainer(const std::string& payload, const ContainerFields& fields = {});

}  // namespace nolktest
