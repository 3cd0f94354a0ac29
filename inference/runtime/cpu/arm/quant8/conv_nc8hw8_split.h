// How the 8-bit NC8HW8 convolutions divide their work: items split into equal chunks over workers, and
// the taps of a (dilated) window axis that fall inside the input.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nolkllm {

// Items [begin, end) of worker t when `items` are split into `workers` chunks of ceil(items / workers).
struct Range {
  int64_t begin, end;
};
inline Range chunkOf(int64_t items, int64_t workers, int64_t t) {
  const int64_t chunk = (items + workers - 1) / workers;
  return {std::min(items, t * chunk), std::min(items, (t + 1) * chunk)};
}

// ceil(a / b) for b > 0.
inline int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// The taps [first, last) of one axis whose input index origin + k * dilation lies in [0, size).
struct TapRange {
  int64_t first, last;
};
inline TapRange insideTaps(int64_t origin, int64_t size, int64_t taps, int64_t dilation) {
  return {std::max<int64_t>(0, ceilDiv(-origin, dilation)), std::min(taps, ceilDiv(size - origin, dilation))};
}

}  // namespace nolkllm
