// Runs an fp32 classic model through ClassicOpHarness from natural NCHW data: inputs are packed into
// the model's layout with padding lanes holding kPadLane (what an earlier layer may leave there; it must
// not reach a real output), the output is read back to NCHW (padding lanes dropped), and the run
// reports whether the forward succeeded and the output block kept its guard.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/classic_fixture/classic_op_harness.h"

namespace nolktest {

struct Fp32Input {
  std::string name;
  std::vector<int> dims;
  std::vector<float> nchw;
};

struct Fp32Run {
  bool ok = false;           // every input accepted and the forward succeeded
  bool guard_intact = false;
  std::vector<float> nchw;   // the output in NCHW
};

constexpr float kPadLane = 9.5f;

inline Fp32Run runFp32(ClassicOpHarness& h, const std::vector<Fp32Input>& inputs, const std::string& output,
                       int block) {
  Fp32Run run;
  for (const Fp32Input& in : inputs) {
    if (!h.setInput(in.name, in.dims, toBlocked(in.nchw, in.dims, block, kPadLane))) return run;
  }
  if (!h.forward()) return run;
  run.ok = true;
  run.guard_intact = h.guardIntact(output);
  const std::vector<int> dims = h.feature(output)->dims_;
  run.nchw = fromBlocked(h.output<float>(output), dims, block);
  return run;
}

// Values spread over about [-5, 5], none zero unless `zeros` asks for every seventh one.
inline std::vector<float> testValues(size_t n, int seed, bool zeros = false) {
  std::vector<float> v(n);
  uint32_t state = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float value = static_cast<float>(static_cast<int>(state >> 22) - 512) / 97.0f;
    v[i] = zeros && i % 7 == 3 ? 0.0f : (value == 0.0f ? 0.25f : value);
  }
  return v;
}

inline std::vector<int> dimsOf(const std::vector<int32_t>& shape) { return std::vector<int>(shape.begin(), shape.end()); }

inline size_t elementsOf(const std::vector<int>& dims) {
  size_t n = 1;
  for (int d : dims) n *= static_cast<size_t>(d < 0 ? -d : d);
  return n;
}

}  // namespace nolktest
