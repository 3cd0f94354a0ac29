/*
 * Builds ResNet-18's natural weights by chaining NaturalNetBuilder calls, each returning the name
 * of the layer it adds, which then feeds the next call; finish() turns the built graph into the
 * net.
 */
#include "tools/classic_fixture_gen/resnet18.h"

#include <string>

namespace nolkfixture {

NaturalNet resnet18Weights(uint32_t seed) {
  constexpr int kReLU = 1;
  NaturalNetBuilder b(3, ResNet18::kInputSize, seed);
  std::string x = b.maxPool("maxpool", b.convBn("conv1", NaturalNet::kInput, 64, 7, 2, kReLU), 3, 2, 1);
  int layer = 1;
  for (int channels : {64, 128, 256, 512}) {
    for (int block = 0; block < 2; ++block) {
      const std::string name = "layer" + std::to_string(layer) + "_" + std::to_string(block);
      // Only the first block of layers 2-4 strides, so only those blocks get a 1x1 projection
      // shortcut; every other block adds x unchanged.
      const int stride = block == 0 && channels != 64 ? 2 : 1;
      const std::string y = b.convBn(name + "_conv2", b.convBn(name + "_conv1", x, channels, 3, stride, kReLU),
                                     channels, 3, 1, 0);
      const std::string shortcut = stride == 1 ? x : b.convBn(name + "_downsample", x, channels, 1, stride, 0);
      x = b.add(name + "_add", y, shortcut, kReLU);
    }
    ++layer;
  }
  b.fullyConnected("logits", b.globalAveragePool("pool", x), ResNet18::kClasses);
  return b.finish();
}

}  // namespace nolkfixture
