/*
 * Draws the UNet segmenter's weights from one seed, builds its fp32 lite model and dumps the same
 * weights as bytes. unetWeights threads one generator state through every drawConv call in struct
 * order, so each layer's values depend on all the draws before it. unetFp32Model wires the layers
 * by name, each naming the blob it reads and its batch-1 output shape. unetWeightsDump walks the
 * layers in that same struct order.
 */
#include "tools/classic_fixture_gen/unet.h"

#include <cmath>

namespace nolkfixture {

namespace {

using nolktest::ClassicModel;
namespace lite = nolkllm::lite;

// Pools over the last two axes only: strides and kernel {1, 1, 2, 2} with no padding halve H and
// W, so enc1's 20x24 becomes 10x12 and enc2's 10x12 becomes 5x6.
void addMaxPool2x2(ClassicModel& model, const std::string& name, const std::string& bottom,
                   std::vector<int32_t> output) {
  addLayer(model, name, "Pooling", 7, {bottom}, std::move(output), [](flatbuffers::FlatBufferBuilder& fbb) {
    const std::vector<uint8_t> pads = {0, 0, 0, 0}, strides = {1, 1, 2, 2}, kernel = {1, 1, 2, 2};
    return lite::CreatePoolingParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(strides), fbb.CreateVector(kernel),
                                    0, 1, 1)
        .Union();
  });
}

}  // namespace

Unet unetWeights(uint32_t seed) {
  // Unsigned arithmetic wraps, and the +1 keeps a zero seed from starting at state 0 (seed 0 gives
  // state 1).
  uint32_t state = seed * 2654435761u + 1u;
  const float gain = std::sqrt(6.0f);
  Unet net;
  net.enc1 = drawConv(6, Unet::kInputChannels, 3, 3, state, gain);
  net.enc2 = drawConv(12, 6, 3, 3, state, gain);
  net.mid = drawConv(16, 12, 3, 3, state, gain);
  net.up2 = drawConv(10, 16, 4, 4, state, gain * 2.0f);  // stride 2: each output sums a quarter of the taps
  // The 22 input channels are up2's 10 followed by enc2's 12, the order in which cat2 concatenates
  // them.
  net.dec2 = drawConv(10, 22, 3, 3, state, gain);
  net.dec1 = drawConv(8, 16, 3, 3, state, gain);
  net.logits = drawConv(Unet::kClasses, 8, 1, 1, state);
  return net;
}

ClassicModel unetFp32Model(const Unet& net, int max_batch) {
  constexpr int H = Unet::kHeight, W = Unet::kWidth;
  ClassicModel model;
  model.framework = "pytorch";
  model.capacity_scale = max_batch;
  addInput(model, "data", {1, Unet::kInputChannels, H, W});
  addConv(model, "enc1", "data", net.enc1, false, 1, 1, 1, {1, 6, H, W});
  addMaxPool2x2(model, "pool1", "enc1", {1, 6, H / 2, W / 2});
  addConv(model, "enc2", "pool1", net.enc2, false, 1, 1, 1, {1, 12, H / 2, W / 2});
  addMaxPool2x2(model, "pool2", "enc2", {1, 12, H / 4, W / 4});
  addConv(model, "mid", "pool2", net.mid, false, 1, 1, 1, {1, 16, H / 4, W / 4});
  // Output size is (in - 1) * 2 - 2 * 1 + 4, so 5x6 becomes 10x12, the size of enc2 that it is
  // concatenated with.
  addDeconv(model, "up2", "mid", net.up2, 2, 1, 1, {1, 10, H / 2, W / 2});
  addConcat(model, "cat2", {"up2", "enc2"}, 3, {1, 22, H / 2, W / 2});
  addConv(model, "dec2", "cat2", net.dec2, false, 1, 1, 1, {1, 10, H / 2, W / 2});
  addLayer(model, "up1", "ResizeBilinear", 18, {"dec2"}, {1, 10, H, W}, [](flatbuffers::FlatBufferBuilder& fbb) {
    const std::vector<float> factors = {2.0f, 2.0f};
    return lite::CreateResizeBilinearParam(fbb, fbb.CreateVector(factors), false, true).Union();
  });
  addConcat(model, "cat1", {"up1", "enc1"}, 3, {1, 16, H, W});
  addConv(model, "dec1", "cat1", net.dec1, false, 1, 1, 1, {1, 8, H, W});
  addConv(model, "logits", "dec1", net.logits, false, 1, 0, 0, {1, Unet::kClasses, H, W});
  return model;
}

std::vector<uint8_t> unetWeightsDump(const Unet& net) {
  std::vector<float> all;
  for (const ConvWeights* w : {&net.enc1, &net.enc2, &net.mid, &net.up2, &net.dec2, &net.dec1, &net.logits}) {
    appendWeights(all, *w);
  }
  return nolktest::bytesOf(all);
}

}  // namespace nolkfixture
