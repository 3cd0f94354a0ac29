// The classic networks the whole-model benchmark runs: one entry per network and data type, each built
// by the fixture generators of tools/classic_fixture_gen from their fixed-seed weights.
#pragma once

#include <functional>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"

namespace nolkbench {

// One input of batch 1, filled with values over [-1, 1] (8-bit nets quantise them on the way in), or with
// token ids below `vocabulary` (as floats) when that is set.
struct NetInput {
  const char* name;
  int c, h, w;
  int vocabulary = 0;
};

struct ClassicNet {
  const char* name;
  const char* variant;  // "fp32", "int8" or "uint8"
  std::function<nolktest::ClassicModel()> model;
  std::vector<NetInput> inputs;
  std::vector<NetInput> smoke_inputs;  // the smallest size, for CI's smoke run; empty: `inputs`
};

const std::vector<ClassicNet>& classicNets();

}  // namespace nolkbench
