/*
 * Builds the seeded MobileNetV2 net by appending layers to a NaturalNetBuilder in net order: a
 * strided 3x3 stem, seventeen inverted-residual blocks from the stage table, a widening 1x1
 * convolution, global pooling and the classifier.
 */
#include "tools/classic_fixture_gen/mobilenet_v2.h"

#include <string>

namespace nolkfixture {

NaturalNet mobileNetV2Weights(uint32_t seed) {
  constexpr int kReLU6 = 2;
  struct Stage {
    int expansion, channels, repeats, stride;
  };
  const Stage stages[] = {{1, 8, 1, 1}, {6, 16, 2, 2}, {6, 16, 3, 2}, {6, 32, 4, 2},
                          {6, 48, 3, 1}, {6, 80, 3, 2}, {6, 160, 1, 1}};
  NaturalNetBuilder b(3, MobileNetV2::kInputSize, seed);
  std::string x = b.convBn("first", NaturalNet::kInput, 16, 3, 2, kReLU6);
  int block = 0;
  for (const Stage& s : stages) {
    for (int r = 0; r < s.repeats; ++r, ++block) {
      const std::string name = "block" + std::to_string(block);
      const int stride = r == 0 ? s.stride : 1, in = b.channelsOf(x);
      std::string y = x;
      if (s.expansion != 1) y = b.convBn(name + "_expand", y, in * s.expansion, 1, 1, kReLU6);
      y = b.convBn(name + "_dw", y, b.channelsOf(y), 3, stride, kReLU6, true);
      y = b.convBn(name + "_project", y, s.channels, 1, 1, 0);
      // The sum needs equal shapes, so it is only added at stride 1 with matching channels. For
      // example, the second block of (6, 16, 2, 2) adds 16 channels at 24 x 24, while the first
      // block of (6, 48, 3, 1) does not add because its input has 32 channels.
      x = stride == 1 && in == s.channels ? b.add(name + "_add", y, x, 0) : y;
    }
  }
  x = b.convBn("last", x, 1280, 1, 1, kReLU6);
  b.fullyConnected("logits", b.globalAveragePool("pool", x), MobileNetV2::kClasses);
  return b.finish();
}

}  // namespace nolkfixture
