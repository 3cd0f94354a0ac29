// What the recurrent families (BiLstm, StackLstm, StackGru) share about their state: the state and gate
// buffers, 16-byte aligned and zeroed once when the operator is built (the leaves free them with
// free()), and the checks of the stacked families' sizes and input.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nolkllm {

// `floats` zeroed floats on a 16-byte boundary (16 bytes for none), or null.
inline float* zeroedStateFloats(int64_t floats) {
  const size_t bytes = floats > 0 ? static_cast<size_t>(floats) * sizeof(float) : 16;
  void* p = memalign(16, bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return static_cast<float*>(p);
}

// Whether a stack of `layers` (at least 1) with hidden size `hidden` (a positive multiple of 4, at
// most 65536) and states of `rows` rows (at least 1) has state buffers of at most INT_MAX bytes; logs
// "<op>: invalid parameters." and the sizes otherwise.
bool stackedSizesValid(const char* op, int hidden, int layers, int rows);

// Whether the input [N, C, S, W] is 1 to `max_rows` rows of C values (S = W = 1), with C = `hidden`
// when more than one layer is stacked (the later layers read the hidden state of the one before);
// logs for `op` otherwise.
bool stackedInputFits(const char* op, const std::vector<int>& in, int max_rows, int hidden, int layers);

}  // namespace nolkllm
