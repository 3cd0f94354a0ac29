// The int8 and uint8 tiny classifiers end to end through the exported instance: batch 1 -> 2 -> 1 on one
// and four threads, float images in (quantised by the input copy) and dequantised floats out. Every
// output code equals the int64 reference of the net bit for bit, and each image's top class is the one
// the fp32 net gives. The instance takes the dot-product kernels where the core has them, the plain
// ones on a core without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nolk_instance.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tiny_cnn_images.h"
#include "tiny_cnn_quant_reference.h"
#include "tools/classic_fixture_gen/tiny_cnn_quant.h"
#include "tools/classic_fixture_gen/tiny_cnn_reference.h"

namespace {

using nolkfixture::QuantParams;
using nolkfixture::TinyCnn;

// The codes behind output `name` of n images: the dequantised floats mapped back through the output's
// quantisation, each float checked to sit on its code. The copy must stop at the n x 10 values.
std::vector<int64_t> outputCodes(NolkLLMInstance& instance, const char* name, int n, const QuantParams& q) {
  const size_t count = static_cast<size_t>(n) * TinyCnn::kClasses;
  std::vector<float> values(count + 1, -99.0f);
  EXPECT_EQ(instance.getOutput(name, values.data()), 0);
  EXPECT_EQ(values[count], -99.0f);
  std::vector<int64_t> codes;
  for (size_t i = 0; i < count; ++i) {
    codes.push_back(std::lround(values[i] / q.scale) + q.zero_point);
    EXPECT_NEAR(values[i], (codes.back() - q.zero_point) * q.scale, 1e-3 * q.scale) << name << " " << i;
  }
  return codes;
}

template <class T>
size_t topClass(const std::vector<T>& logits, int image) {
  const auto first = logits.begin() + static_cast<std::ptrdiff_t>(image) * TinyCnn::kClasses;
  return static_cast<size_t>(std::max_element(first, first + TinyCnn::kClasses) - first);
}

TEST(TinyCnn8Bit, MatchesTheIntegerReferenceAndTheFp32TopClass) {
  const TinyCnn net = nolkfixture::tinyCnnWeights();
  for (const bool is_signed : {true, false}) {
    const nolkfixture::TinyCnnQuant q = nolkfixture::quantiseTinyCnn(net, is_signed);
    const std::vector<uint8_t> model = nolkfixture::tinyCnnQuantModel(q).finish();
    for (int threads : {1, 4}) {
      nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, threads);
      config.data_type = is_signed ? nolkllm::DATA_TYPE_INT8 : nolkllm::DATA_TYPE_UINT8;
      NolkLLMInstance instance;
      ASSERT_EQ(instance.createNeuralNetwork(config), 0) << (is_signed ? "int8" : "uint8");
      for (int n : {1, 2, 1}) {
        SCOPED_TRACE(testing::Message() << (is_signed ? "int8" : "uint8") << ", threads " << threads << ", batch "
                                        << n);
        const std::vector<float> x = nolktest::tinyCnnImages(n, static_cast<uint32_t>(n + threads));
        ASSERT_EQ(instance.setInput("data", x.data(), n, 3, 32, 32, static_cast<int>(x.size() * sizeof(float))), 0);
        ASSERT_EQ(instance.forward(), 0);
        const nolkref::TinyCnnCodes want = nolkref::tinyCnnQuantReference(q, x, n);
        const std::vector<int64_t> logits = outputCodes(instance, "logits", n, q.logits.output);
        EXPECT_EQ(logits, want.logits);
        EXPECT_EQ(outputCodes(instance, "prob", n, q.prob), want.prob);
        const std::vector<double> fp32 = nolkref::tinyCnnReference(net, x, n).logits;
        for (int i = 0; i < n; ++i) EXPECT_EQ(topClass(logits, i), topClass(fp32, i)) << "image " << i;
      }
    }
  }
}

// The quantisation the generator chose has the properties the variants exist to exercise: int8 weights
// per channel and symmetric; uint8 weights per tensor, the first layer with an input zero point other
// than 0 and a weight zero point other than 128; ReLU and ReLU6 outputs from 0 (up to at most 6); the
// softmax output at 1/256.
TEST(TinyCnn8Bit, QuantisationOfTheVariants) {
  const TinyCnn net = nolkfixture::tinyCnnWeights();
  const nolkfixture::TinyCnnQuant s8 = nolkfixture::quantiseTinyCnn(net, true);
  const nolkfixture::TinyCnnQuant u8 = nolkfixture::quantiseTinyCnn(net, false);
  for (const nolkfixture::QuantConv* w : {&s8.conv1, &s8.dw, &s8.expand, &s8.project, &s8.logits}) {
    EXPECT_EQ(w->weight_scales.size(), static_cast<size_t>(w->o));
    EXPECT_EQ(w->weight_zero_point, 0);
  }
  for (const nolkfixture::QuantConv* w : {&u8.conv1, &u8.dw, &u8.expand, &u8.project, &u8.logits}) {
    EXPECT_EQ(w->weight_scales.size(), 1u);
  }
  EXPECT_NE(u8.data.zero_point, 0);
  EXPECT_NE(u8.conv1.weight_zero_point, 128);
  for (const nolkfixture::TinyCnnQuant* q : {&s8, &u8}) {
    const int32_t lowest = q->is_signed ? -128 : 0;
    for (const nolkfixture::QuantConv* w : {&q->conv1, &q->dw, &q->expand}) EXPECT_EQ(w->output.zero_point, lowest);
    EXPECT_LE(q->conv1.output.scale * 255, 6.0f);
    EXPECT_LE(q->expand.output.scale * 255, 6.0f);
    EXPECT_EQ(q->prob.scale, 1.0f / 256.0f);
    EXPECT_EQ(q->prob.zero_point, lowest);
  }
}

}  // namespace
