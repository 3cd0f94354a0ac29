// The machine's copy bandwidth: the bound a weight-streaming kernel is held against.
#pragma once

#include <cstddef>

namespace nolkbench {

// Best of `repetitions` copies of `bytes` with `threads` OpenMP threads, each copying one contiguous
// slice with memcpy, in bytes per second counting what is read plus what is written (2 * bytes per copy).
double memcpyBytesPerSecond(int threads, size_t bytes, int repetitions);

}  // namespace nolkbench
