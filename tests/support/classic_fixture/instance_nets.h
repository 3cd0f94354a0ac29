// Small classic nets the tests drive through the exported instance: the tiny classifier in fp32 (one
// input, every block in one allocation) and in uint8 (whose output copy allocates), and a two-input sum
// (one allocation per block, inputs kept).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nolktest {

struct InstanceNet {
  std::string name;
  std::vector<uint8_t> model;
  int data_type;  // of the build configuration
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::array<int, 4> shape;  // of every input
  std::array<int, 4> grown;  // a larger shape of every input; the same shape when the net cannot change it
};

std::vector<InstanceNet> instanceNets();

}  // namespace nolktest
