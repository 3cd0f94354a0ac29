/*
 * Size checks shared by the stacked recurrent operators: one vets hidden size, layer count and
 * state rows when the operator is built, the other vets an input shape at resize. Each logs under
 * the operator's name and returns false on a bad value.
 */
#include "inference/runtime/cpu/op/recurrent_state.h"

#include <climits>
#include <cstdlib>

#include "base/log/nolk_log.h"

namespace nolkllm {

bool stackedSizesValid(const char* op, int hidden, int layers, int rows) {
  const bool sizes = hidden > 0 && hidden % 4 == 0 && hidden <= (1 << 16) && layers >= 1 && rows >= 1;
  // The product is taken in 64 bits so it cannot wrap before the INT_MAX test; hidden 65536,
  // layers 8 and rows 1024 give 2^31 bytes, which is refused.
  if (!sizes || static_cast<int64_t>(rows) * hidden * layers * 4 > INT_MAX) {
    NOLK_LOGE_F("create", "%s: invalid parameters.", op);
    NOLK_LOGE_F("create", "%s: hidden size %d (a positive multiple of 4), layers %d and %d state rows unusable.", op,
                hidden, layers, rows);
    return false;
  }
  return true;
}

bool stackedInputFits(const char* op, const std::vector<int>& in, int max_rows, int hidden, int layers) {
  // A negative batch counts as its absolute value.
  const int rows = std::abs(in[0]);
  if (rows < 1 || rows > max_rows || in[1] < 1 || in[2] != 1 || in[3] != 1 || (layers > 1 && in[1] != hidden)) {
    NOLK_LOGE_F("resize",
                "%s: input [%d, %d, %d, %d] is not 1 to %d rows of values (of %d values with %d layers stacked).", op,
                in[0], in[1], in[2], in[3], max_rows, hidden, layers);
    return false;
  }
  return true;
}

}  // namespace nolkllm
