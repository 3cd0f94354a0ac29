/*
 * Builds the three instance nets and pairs each model with its data type, its input and output
 * names, and a base and a grown input shape.
 */
#include "tests/support/classic_fixture/instance_nets.h"

#include "inference/nolk/include/nolk_build_config.h"
#include "tests/support/classic_fixture/classic_model.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"
#include "tools/classic_fixture_gen/tiny_cnn_quant.h"

namespace nolktest {

std::vector<InstanceNet> instanceNets() {
  // The same seeded weights feed both classifiers, so the uint8 net is the fp32 one quantised.
  const nolkfixture::TinyCnn cnn = nolkfixture::tinyCnnWeights();
  return {
      {"tiny CNN fp32", nolkfixture::tinyCnnFp32Model(cnn).finish(), nolkllm::DATA_TYPE_FP32, {"data"},
       {"logits", "prob"}, {1, 3, 32, 32}, {2, 3, 32, 32}},
      {"tiny CNN uint8", nolkfixture::tinyCnnQuantModel(nolkfixture::quantiseTinyCnn(cnn, false)).finish(),
       nolkllm::DATA_TYPE_UINT8, {"data"}, {"logits", "prob"}, {1, 3, 32, 32}, {2, 3, 32, 32}},
      {"two-input sum", twoInputSumModel().finish(), nolkllm::DATA_TYPE_FP32, {"data0", "data1"}, {"sum"},
       {1, 5, 3, 3}, {1, 5, 3, 3}},
  };
}

}  // namespace nolktest
