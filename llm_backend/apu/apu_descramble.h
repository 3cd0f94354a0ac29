// In-place descrambling of model-graph files stored encoded (those whose path contains "encoder"). The
// keystream is the published 64-bit Mersenne Twister, so the scheme hides the file format only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

// XORs the buffer with the keystream of `seed`; applying it twice restores the buffer. Always true.
bool descrambleModelGraph(char* buffer, size_t length, uint64_t seed);

}  // namespace qel
