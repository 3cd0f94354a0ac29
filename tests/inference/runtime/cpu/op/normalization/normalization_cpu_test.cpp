// BatchNorm (op 2), InstanceNorm (104), L2Norm (15), LayerNorm (95) and PReLU (110), fp32: each against
// the double reference on [2, 3, 5, 7]-like shapes (channels not a multiple of 4), batch 2 -> 1 -> 2,
// one and four threads; then the layers, shapes and activation codes they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "inference/nolk/include/nolk_instance.h"
#include "reference/activation_reference.h"
#include "reference/elementwise_reference.h"
#include "tests/support/classic_fixture/fp32_op_run.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;
using Reference = std::function<std::vector<double>(const std::vector<float>&, const std::vector<int>&)>;

// One operator configuration: the layer's name and op code, its parameter writer, its weight
// arrays in natural order, the double reference it is checked against and the relative tolerance
// used for that check.
struct Case {
  std::string name;
  int op_type;
  nolktest::ParamWriter param;
  std::vector<std::vector<float>> weights;  // natural per-channel arrays
  Reference reference;
  double tolerance;  // relative to max(1, |reference|)
  // Format 2 is the layout that pads channels to blocks of 4: runFp32 reads it with 4 lanes, and
  // it gives the 280-element feature count. Format 0 is read with 1 lane, and BatchNorm and
  // InstanceNorm refuse it at creation.
  uint8_t format = 2;
  int activation = 0;  // for the tolerance of the activation applied
};

// One-dimensional weights: padded to whole channel blocks of the layout (4 in NC4HW4, 8 in the
// NC8HW8 of an 8-bit net, whose lite data type `data_type` gives).
ClassicModel normModel(const Case& c, const std::vector<int32_t>& shape, uint8_t data_type = 4) {
  ClassicLayer op;
  op.name = "norm";
  op.type = c.name;
  op.op_type = static_cast<uint8_t>(c.op_type);
  op.outputs = {shape};
  op.param = c.param;
  // Weights are referenced by position, one index per array of c.weights, in the same order they
  // are appended to model.weights below.
  for (size_t i = 0; i < c.weights.size(); ++i) op.weights.push_back(static_cast<int>(i));
  ClassicModel model = nolktest::oneLayerModel({shape}, op);
  model.data_format = c.format;
  model.capacity_scale = 2;
  // Only a non-default lite type quantises the model, with scale 0.1 and zero point 0; this is
  // also what makes channelBlock report 8 instead of 4.
  if (data_type != 4) model.quantised(data_type, 0.1f, 0);
  // This is read after the format and the data type are set, because the block depends on both.
  const size_t block = static_cast<size_t>(model.channelBlock());
  for (const std::vector<float>& w : c.weights) {
    std::vector<float> padded = w;
    // Rounds up to whole blocks and zero-fills the tail: 3 channels with block 4 gives (3 + 3) / 4
    // * 4 = 4 floats, and the single shared PReLU slope also becomes 4.
    padded.resize((w.size() + block - 1) / block * block, 0.0f);
    // The declared shape keeps the unpadded count, so the layer sees the real length; the
    // "declares 2 values for 3 channels" refusals depend on this even though the padded bytes
    // cover 4.
    model.weights.push_back({{static_cast<int32_t>(w.size())}, nolktest::bytesOf(padded), 4, false, {}});
  }
  return model;
}

// Builds the parameter union for the op code. Code 2 gives BatchNorm and 15 gives L2Norm; any
// other code gives InstanceNorm, the only one that receives epsilon.
nolktest::ParamWriter activationParam(int op_type, int code, float epsilon = 0.0f) {
  return [op_type, code, epsilon](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    const auto a = static_cast<uint8_t>(code);
    if (op_type == 2) return nolkllm::lite::CreateBatchNormParam(fbb, a).Union();
    if (op_type == 15) return nolkllm::lite::CreateL2NormParam(fbb, a).Union();
    return nolkllm::lite::CreateInstanceNormParam(fbb, epsilon, a, true).Union();
  };
}

// The list holds 5 BatchNorm, 3 InstanceNorm and, for each of the two formats, 2 L2Norm, 1
// LayerNorm and 2 PReLU cases: 18 in all.
std::vector<Case> cases() {
  // Three entries each, one per channel of the [n, 3, 5, 7] inputs; the negative scale checks the
  // sign handling.
  const std::vector<float> scale = {1.5f, -0.75f, 0.5f}, bias = {0.25f, 1.0f, -2.0f};
  std::vector<Case> all;
  for (int code : {0, 1, 2, 5, 7}) {
    all.push_back({"BatchNorm", 2, activationParam(2, code), {scale, bias},
                   [=](const std::vector<float>& x, const std::vector<int>& d) {
                     return nolkref::batchNormReference(x, d, scale, bias, code);
                   },
                   1e-6, 2, code});
  }
  for (int code : {0, 1, 2}) {
    // The reciprocal square root is the 8-bit estimate.
    all.push_back({"InstanceNorm", 104, activationParam(104, code, 1e-3f), {scale, bias},
                   [=](const std::vector<float>& x, const std::vector<int>& d) {
                     return nolkref::instanceNormReference(x, d, scale, bias, 1e-3, code);
                   },
                   8e-3, 2, code});
  }
  // Only L2Norm, LayerNorm and PReLU are run in both layouts.
  for (uint8_t format : {uint8_t{2}, uint8_t{0}}) {
    for (int code : {0, 1}) {
      all.push_back({"L2Norm", 15, activationParam(15, code), {},
                     [=](const std::vector<float>& x, const std::vector<int>& d) {
                       std::vector<double> y = nolkref::l2NormReference(x, d);
                       // The activation is applied element by element after the normalisation,
                       // with the same code that was written into the layer parameter.
                       for (double& v : y) v = nolkref::activationReference(code, v);
                       return y;
                     },
                     1e-6, format, code});
    }
    all.push_back({"LayerNorm", 95, nullptr, {scale, bias},
                   [=](const std::vector<float>& x, const std::vector<int>& d) {
                     return nolkref::layerNormReference(x, d, scale, bias);
                   },
                   1e-5, format});
    all.push_back({"PReLU per channel", 110, nullptr, {scale},
                   [=](const std::vector<float>& x, const std::vector<int>& d) {
                     return nolkref::preluReference(x, d, scale);
                   },
                   1e-6, format});
    // A single slope applies to every channel. Padding still stores it as a full block of 4, but
    // its declared length is 1.
    all.push_back({"PReLU shared", 110, nullptr, {{0.125f}},
                   [](const std::vector<float>& x, const std::vector<int>& d) {
                     return nolkref::preluReference(x, d, {0.125f});
                   },
                   1e-6, format});
  }
  return all;
}

// Restores the global log level after each test, since the refusal test raises it.
class NormalizationCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Every case runs at one and four threads; each harness is built for batch 2 (capacity_scale 2)
// and then fed batches 2, 1 and 2, so shrinking and growing back are checked on the same net.
TEST_F(NormalizationCPU, MatchesTheReference) {
  for (const Case& c : cases()) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", format " << int(c.format) << ", activation " << c.activation
                                      << ", threads " << threads);
      ClassicOpHarness h(normModel(c, {2, 3, 5, 7}), {threads});
      ASSERT_EQ(h.status(), 0);
      if (c.format == 2) {
        // 2 batches × 4 padded channels × 5 × 7 = 280, so the third channel is padded to a whole
        // block of 4.
        EXPECT_EQ(h.feature("norm")->count_, 280);
      }
      for (int n : {2, 1, 2}) {
        const std::vector<int> dims = {n, 3, 5, 7};
        const std::vector<float> x = nolktest::testValues(nolktest::elementsOf(dims), n, true);
        // The last argument is the lane count: 4 in the blocked layout, 1 otherwise.
        const auto run = nolktest::runFp32(h, {{"data", dims, x}}, "norm", c.format == 2 ? 4 : 1);
        ASSERT_TRUE(run.ok);
        EXPECT_TRUE(run.guard_intact);
        const std::vector<double> want = c.reference(x, dims);
        ASSERT_EQ(run.nchw.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          // The relative part is floored at 1: a reference of 10 with 1e-6 allows 1e-5, while 0.2
          // still allows 1e-6. The activation's own allowance wins when it is larger.
          const double tolerance = std::max(c.tolerance * std::max(1.0, std::abs(want[i])),
                                            nolkref::activationTolerance(c.activation, want[i]));
          ASSERT_NEAR(run.nchw[i], want[i], tolerance) << "n " << n << ", i " << i;
        }
      }
    }
  }
}

// A negative size that reaches the layer (the public setInput refuses one) counts as its absolute value:
// the slopes are indexed by the real channel, not read from before their array.
TEST_F(NormalizationCPU, PreluOnANegativeSizeUsesItsAbsoluteValue) {
  // 64 slopes of 0.5 in format 0, with no reference and no tolerance, because the expected output
  // is written out directly.
  const Case c{"PReLU per channel", 110, nullptr, {std::vector<float>(64, 0.5f)}, nullptr, 0, 0};
  ClassicOpHarness h(normModel(c, {1, 64, 1, 1}), {1});
  ASSERT_EQ(h.status(), 0);
  // The element count is 1 × 64 × |−1| × 1 = 64, matching the data passed.
  ASSERT_TRUE(h.setInput("data", {1, 64, -1, 1}, std::vector<float>(64, -1.0f)));
  ASSERT_TRUE(h.forward());
  // Each input of −1 is negative, so it is scaled by its slope: −1 × 0.5 = −0.5.
  EXPECT_EQ(h.output<float>("norm"), std::vector<float>(64, -0.5f));
}

// Through the exported instance, from host data that starts off the 16-byte grid, NCHW out; the batch
// goes 1 -> 2 -> 1.
TEST_F(NormalizationCPU, UnalignedHostDataThroughThePublicApi) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::Message() << c.name << ", format " << int(c.format) << ", activation " << c.activation);
    // The serialised bytes are declared before the instance, so they outlive it; config.model only
    // points into them.
    const std::vector<uint8_t> model = normModel(c, {1, 3, 5, 7}).finish();
    nolkllm::NolkBuildConfig config;
    config.model = model.data();
    config.model_size = static_cast<int>(model.size());
    config.output_format = "NCHW";
    config.data_type = 1;
    config.num_threads = 2;
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
    for (int n : {1, 2, 1}) {
      const std::vector<int> dims = {n, 3, 5, 7};
      const size_t count = nolktest::elementsOf(dims);
      const std::vector<float> x = nolktest::testValues(count, n + 3, true);
      // Four spare floats. The data starts one float (4 bytes) past the buffer start.
      std::vector<float> storage(count + 4);
      float* unaligned = storage.data() + 1;
      std::memcpy(unaligned, x.data(), count * sizeof(float));
      // The size is given in bytes, count × 4.
      ASSERT_EQ(instance.setInput("data", unaligned, n, 3, 5, 7, static_cast<int>(count * sizeof(float))), 0);
      ASSERT_EQ(instance.forward(), 0);
      // One extra slot holds a −99 sentinel. It is checked after the comparison to show that
      // getOutput wrote exactly count floats.
      std::vector<float> out(count + 1, -99.0f);
      ASSERT_EQ(instance.getOutput("norm", out.data()), 0);
      const std::vector<double> want = c.reference(x, dims);
      for (size_t i = 0; i < count; ++i) {
        const double tolerance = std::max(c.tolerance * std::max(1.0, std::abs(want[i])),
                                          nolkref::activationTolerance(c.activation, want[i]));
        ASSERT_NEAR(out[i], want[i], tolerance) << "n " << n << ", i " << i;
      }
      EXPECT_EQ(out[count], -99.0f);
    }
  }
}

TEST_F(NormalizationCPU, RefusedAtCreationOrResize) {
  *nolkllm::getLogLevel() = 4;
  const std::vector<float> three = {1, 2, 3};
  struct Refusal {
    Case c;
    // Passed on to normModel; any code other than 4 quantises the model.
    uint8_t data_type;  // lite code
    std::string message;
  };
  // Every entry must fail the build with status 301 and log its message exactly once.
  std::vector<Refusal> refusals = {
      {{"LayerNorm", 95, nullptr, {three, three}, nullptr, 0}, 1,
       "File: inference/runtime/cpu/op/layernorm_cpu, Func: create() --- LayerNormCPUCreator do not support 6 type yet."},
      {{"LayerNorm", 95, nullptr, {three, three}, nullptr, 0}, 5, "LayerNormCPUCreator do not support 3 type yet."},
      {{"BatchNorm", 2, activationParam(2, 0), {three}, nullptr, 0}, 4, "BatchNormCPU needs 2 weight tensors, got 1."},
      {{"InstanceNorm", 104, activationParam(104, 0), {}, nullptr, 0}, 4,
       "InstanceNormCPU needs 2 weight tensors, got 0."},
      {{"PReLU", 110, nullptr, {}, nullptr, 0}, 4, "PreluCPU needs 1 weight tensors, got 0."},
      {{"PReLU", 110, nullptr, {{1, 2}}, nullptr, 0, 0}, 4, "PreluCPU: weight tensor [] holds 2 floats, 3 needed."},
      // Padded to one block of 4, the count covers the 3 channels read; the shape declares 2.
      {{"BatchNorm", 2, activationParam(2, 0), {three, {1, 2}}, nullptr, 0}, 4,
       "BatchNormCPU: weight tensor [] declares 2 values for 3 channels."},
      {{"InstanceNorm", 104, activationParam(104, 0), {{1, 2}, three}, nullptr, 0}, 4,
       "InstanceNormCPU: weight tensor [] declares 2 values for 3 channels."},
      {{"PReLU", 110, nullptr, {{1, 2}}, nullptr, 0}, 4, "PreluCPU: weight tensor [] declares 2 values for 3 channels."},
      {{"BatchNorm", 2, activationParam(2, 0), {three, three}, nullptr, 0, 0}, 4,
       "BatchNormCPU: data format 0 is not supported."},
      {{"InstanceNorm", 104, activationParam(104, 0), {three, three}, nullptr, 0, 0}, 4,
       "InstanceNormCPU: data format 0 is not supported."},
  };
  // Activation codes the shared routine does not compute: refused rather than left out of the output.
  for (int op_type : {2, 104, 15}) {
    // L2Norm takes no weights; BatchNorm and InstanceNorm take scale and bias for the 3 channels.
    const std::vector<std::vector<float>> weights =
        op_type == 15 ? std::vector<std::vector<float>>{} : std::vector<std::vector<float>>{three, three};
    // Each op is paired with the three codes the shared activation routine does not compute,
    // adding 9 refusals.
    for (int code : {3, 9, 12}) {
      refusals.push_back({{op_type == 2 ? "BatchNorm" : op_type == 104 ? "InstanceNorm" : "L2Norm", op_type,
                           activationParam(op_type, code), weights, nullptr, 0},
                          4,
                          nolkref::uncomputedActivationMessage(code)});
    }
  }
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.c.name + ": " + r.message);
    nolktest::LogCapture log;
    // Three channels, matching the three-value weights, so only the listed fault triggers the
    // refusal.
    ClassicOpHarness h(normModel(r.c, {1, 3, 2, 2}, r.data_type));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(r.message), 1) << log.dump();
  }
}

}  // namespace
