// The classic net the instance and fuzz tests build: data -> add (+ weight) -> double, on the test
// operators, with options for the layout, the last operator and the memory blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/inference/nolk/classic/test_operators.h"

namespace classictest {

struct NetOptions {
  float add = 1.5f;
  uint8_t format_code = 0;  // lite format code: 2 is NC4HW4
  int last_op = classictest::kDoubleOp;
  bool twin_input = false;  // a second input layer whose output is also called "data"
  int32_t block = 0;        // the size every memory block asks for; 0: what the shapes need
};

// data (1x3x4x4) -> add (+ weight) -> double; output layer 2; one block per layer.
std::vector<uint8_t> classicModel(const NetOptions& options = {});

}  // namespace classictest
