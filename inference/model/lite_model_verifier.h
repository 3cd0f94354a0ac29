// Check of a lite model buffer, which comes from outside and is untrusted: every offset, length and
// vtable entry is tested against the buffer before it is followed. The check only answers true or false.
#pragma once

#include <cstddef>
#include <cstdint>

#include <flatbuffers/verifier.h>

#include "model/lite_model_generated.h"

namespace nolkllm {

// The verifier object of one model: depth limit 64, at most 1,000,000 tables, alignment checked. Its
// depth and table count start at 0, and the count carries over from one check to the next.
class LiteModelVerifier {
 public:
  LiteModelVerifier(const uint8_t* buffer, size_t size);
  LiteModelVerifier(const LiteModelVerifier&) = delete;
  LiteModelVerifier& operator=(const LiteModelVerifier&) = delete;

  const uint8_t* buffer() const { return buffer_; }
  size_t size() const { return size_; }
  flatbuffers::Verifier& core() { return core_; }

 private:
  const uint8_t* buffer_;
  size_t size_;
  flatbuffers::Verifier core_;
};

// The buffer check every reader runs first: at least 5 bytes, a root offset (read as signed) from 1 to
// size - 1, then verifyLiteModel on the root. No file identifier is compared. Returns the root, or null.
const lite::LiteNet* checkLiteModelBuffer(LiteModelVerifier& verifier);

// Verifies the net table and everything reachable from it, union members included.
bool verifyLiteModel(const lite::LiteNet* net, LiteModelVerifier& verifier);
bool verifyLiteSubTable(const lite::LiteShape* shape, LiteModelVerifier& verifier);
bool verifyLiteSubTable(const lite::LiteQuantInfo* quant, LiteModelVerifier& verifier);
// Verifies `member` (may be null) as the parameter table of union type `type`: type 0 passes without
// looking at the member, a null member passes for types 1 to 119, and a type above 119 fails.
bool verifyLiteOpParam(LiteModelVerifier& verifier, const void* member, uint8_t type);

}  // namespace nolkllm
