// The LLM kernel benchmarks. They are registered at start-up from the command line, so that a smoke run
// can keep only the smallest sizes and a core without half-precision arithmetic skips the fp16 paths.
#pragma once

#include <cstddef>

namespace nolkbench {

struct KernelBenchOptions {
  bool smoke = false;  // each benchmark once, at its smallest size
  bool fp16 = false;   // the core has half-precision arithmetic (the fp16 paths run)
};

void registerLinearBenchmarks(const KernelBenchOptions& options);
void registerAttentionBenchmarks(const KernelBenchOptions& options);

// Bytes a weight-streaming benchmark cycles through so that each call reads its weights from memory, as
// decoding does, instead of from a cache that still holds the previous call's.
size_t streamBytes(const KernelBenchOptions& options);

}  // namespace nolkbench
