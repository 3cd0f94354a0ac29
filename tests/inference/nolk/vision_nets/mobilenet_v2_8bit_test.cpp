// MobileNetV2 (width 0.5, 96 x 96) in int8 and uint8 end to end through the exported instance: float
// images in (quantised by the input copy), dequantised logits out. On four threads with batch 1, 2 and 1
// again, then on one thread with batch 2, every logit code equals the int64 reference bit for bit, and
// where the fp32 net's top two logits are clearly apart the 8-bit net picks the same class. The
// instance takes the dot-product kernels where the core has them, the plain ones on a core without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "natural_net_quant_reference.h"
#include "nolk_instance.h"
#include "quant_output_codes.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tools/classic_fixture_gen/mobilenet_v2.h"
#include "tools/classic_fixture_gen/natural_net_quant.h"
#include "tools/classic_fixture_gen/natural_net_reference.h"

namespace {

using nolkfixture::MobileNetV2;

constexpr int kImages = 2;
constexpr size_t kClasses = MobileNetV2::kClasses;

template <class T>
size_t topClassOf(const std::vector<T>& logits, int image) {
  const auto first = logits.begin() + static_cast<std::ptrdiff_t>(image * kClasses);
  return static_cast<size_t>(std::max_element(first, first + kClasses) - first);
}

// Whether the image's top fp32 logit leads the runner-up by more than the 8-bit nets' logits stray from
// the fp32 ones (up to about a fifth of the largest logit magnitude for these random weights).
bool clearTop(const std::vector<double>& logits, int image) {
  std::vector<double> row(logits.begin() + static_cast<std::ptrdiff_t>(image * kClasses),
                          logits.begin() + static_cast<std::ptrdiff_t>((image + 1) * kClasses));
  std::sort(row.rbegin(), row.rend());
  return row[0] - row[1] > 0.15 * std::max(row.front(), -row.back());
}

TEST(MobileNetV2_8Bit, MatchesTheIntegerReferenceAndTheFp32TopClass) {
  const nolkfixture::NaturalNet net = nolkfixture::mobileNetV2Weights();
  const auto calibration = nolkfixture::naturalNetCalibration(net);
  const std::vector<float> x = nolkfixture::seededImages(kImages, 3, MobileNetV2::kInputSize, 12);
  const std::vector<double> fp32 = nolkref::naturalNetReference(net, x, kImages);
  ASSERT_TRUE(clearTop(fp32, 0) && clearTop(fp32, 1));

  for (const bool is_signed : {true, false}) {
    const nolkfixture::NaturalNetQuant q = nolkfixture::quantiseNaturalNet(net, calibration, is_signed);
    const std::vector<uint8_t> model = nolkfixture::naturalNetQuantModel(q, kImages).finish();
    // Images run independently, so the first n reference rows are the batch of n.
    const std::vector<int64_t> want = nolkref::naturalNetQuantReference(q, x, kImages);
    struct Run {
      int threads;
      std::vector<int> batches;
    };
    for (const Run& r : {Run{4, {1, 2, 1}}, Run{1, {2}}}) {
      nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, r.threads);
      config.data_type = is_signed ? nolkllm::DATA_TYPE_INT8 : nolkllm::DATA_TYPE_UINT8;
      NolkLLMInstance instance;
      ASSERT_EQ(instance.createNeuralNetwork(config), 0) << (is_signed ? "int8" : "uint8");
      for (int n : r.batches) {
        SCOPED_TRACE(testing::Message() << (is_signed ? "int8" : "uint8") << ", threads " << r.threads << ", batch "
                                        << n);
        const int bytes = static_cast<int>(x.size() / kImages * n * sizeof(float));
        ASSERT_EQ(instance.setInput(nolkfixture::NaturalNet::kInput, x.data(), n, 3, MobileNetV2::kInputSize,
                                    MobileNetV2::kInputSize, bytes),
                  0);
        ASSERT_EQ(instance.forward(), 0);
        const size_t count = n * kClasses;
        const std::vector<int64_t> codes = nolktest::outputCodes(instance, "logits", count, q.layers.back().output);
        EXPECT_EQ(codes, std::vector<int64_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(count)));
        for (int i = 0; i < n; ++i) {
          if (clearTop(fp32, i)) {
            EXPECT_EQ(topClassOf(codes, i), topClassOf(fp32, i)) << "image " << i;
          }
        }
      }
    }
  }
}

}  // namespace
