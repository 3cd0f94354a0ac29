#include "bench/classic_model/classic_nets.h"

#include "tools/classic_fixture_gen/tiny_cnn.h"

namespace nolkbench {

const std::vector<ClassicNet>& classicNets() {
  static const std::vector<ClassicNet> nets = {
      {"tiny_cnn", "fp32", [] { return nolkfixture::tinyCnnFp32Model(nolkfixture::tinyCnnWeights(), 1); },
       {{"data", 3, 32, 32}}, {}},
  };
  return nets;
}

}  // namespace nolkbench
