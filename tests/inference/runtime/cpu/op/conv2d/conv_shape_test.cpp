// The output-size rule of the convolution families per source framework, as a table on the rule itself
// and on the three family classes (Conv2d, Depthwise, GroupConv2D), with the parameters and shapes they
// refuse.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/op/conv2d_cpu.h"
#include "inference/runtime/cpu/op/depthwise_cpu.h"
#include "inference/runtime/cpu/op/group_conv2d_cpu.h"
#include "tests/support/log_capture.h"

namespace {

using nolkllm::ConvAxis;

// Framework ids as the runtime and convOutputSize take them; kUnknown (-1) is expected to follow
// the implicit-padding rule, as its row in the table shows.
constexpr int kTensorflow = 0, kCaffe = 1, kPytorch = 2, kOnnx = 3, kTflite = 4, kUnknown = -1;

// Each row gives the framework, the SAME flag and one axis; convOutputSize returns the output size
// and writes the effective pads back into the axis. Example, TensorFlow SAME on in 5, kernel 3,
// stride 2: out = ceil(5 / 2) = 3, total pad (3 - 1) * 2 + 3 - 5 = 2, split 1 before and 1 after;
// with in 6 the total is 1, so it goes after.
TEST(ConvOutputSize, EveryFrameworkRule) {
  struct Case {
    int framework;
    bool same;
    ConvAxis axis;  // in, kernel, stride, dilation, pad before, pad after
    int out, pad_before, pad_after;
  };
  // More traced rows: TFLite in 6, kernel 1, stride 2 gives a total of (3 - 1) * 2 + 1 - 6 = -1,
  // so the model pads 3, 3 become 0, 0; VALID in 2, kernel 2, stride 2 gives (2 + 1 - 2) / 2 = 0;
  // Caffe in 2, kernel 5, pads 1 and 0 gives (2 + 1 - 5) / 1 + 1 = -1, expected as 0.
  const Case cases[] = {
      // Implicit padding: ceil(in / stride), the extra pad after.
      {kTensorflow, true, {5, 3, 2, 1, 0, 0}, 3, 1, 1},
      {kTensorflow, true, {6, 3, 2, 1, 0, 0}, 3, 0, 1},
      {kTflite, true, {6, 1, 2, 1, 3, 3}, 3, 0, 0},  // total -1 clamps to no padding
      {kUnknown, true, {7, 3, 1, 2, 0, 0}, 7, 2, 2},  // dilated extent 5
      // VALID: (in + 1 - extent) / stride, truncating, model pads kept.
      {kTensorflow, false, {5, 3, 2, 1, 0, 0}, 1, 0, 0},
      {kTflite, false, {7, 3, 1, 2, 1, 1}, 3, 1, 1},
      {kTensorflow, false, {2, 3, 1, 1, 0, 0}, 0, 0, 0},
      {kTensorflow, false, {2, 2, 2, 1, 0, 0}, 0, 0, 0},
      // Explicit pads: (in + pads - extent) / stride + 1, the SAME flag ignored.
      {kCaffe, false, {5, 3, 1, 1, 1, 1}, 5, 1, 1},
      {kCaffe, true, {7, 3, 2, 1, 1, 2}, 4, 1, 2},
      {kPytorch, false, {7, 3, 1, 2, 2, 2}, 7, 2, 2},
      {kOnnx, false, {5, 3, 2, 1, 0, 0}, 2, 0, 0},
      {kCaffe, false, {2, 5, 1, 1, 1, 0}, 0, 1, 0},  // a window wider than the padded input
      {kOnnx, false, {0, 1, 1, 1, 0, 0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A copy, since the call rewrites pad_before and pad_after of the axis it is given.
    ConvAxis axis = c.axis;
    SCOPED_TRACE(testing::Message() << "framework " << c.framework << " same " << c.same << " in " << axis.in
                                    << " k " << axis.kernel << " s " << axis.stride << " d " << axis.dilation);
    EXPECT_EQ(nolkllm::convOutputSize(c.framework, c.same, axis), c.out);
    // Pads are asserted only when the output is positive; rows with an empty output list pads that
    // are never checked.
    if (c.out <= 0) continue;
    EXPECT_EQ(axis.pad_before, c.pad_before);
    EXPECT_EQ(axis.pad_after, c.pad_after);
  }
}

// A family object built directly on feature maps and tensors of the given shapes.
struct Family {
  // Defaults: no pads, unit strides, no dilations, SAME, one group, no bias and a single weight
  // tensor (the kernel).
  Family(int framework, std::string op, std::vector<int> input, std::vector<int> kernel,
         std::vector<uint8_t> pads = {}, std::vector<uint8_t> strides = {1, 1, 1, 1},
         std::vector<uint8_t> dilations = {}, bool same = true, int group = 1, bool bias = false,
         int weight_count = 1)
      : framework(framework), op(std::move(op)), input(std::move(input)), kernel(std::move(kernel)),
        pads(std::move(pads)), strides(std::move(strides)), dilations(std::move(dilations)), same(same),
        group(group), bias(bias), weight_count(weight_count) {}
  int framework;
  std::string op;
  std::vector<int> input, kernel;
  std::vector<uint8_t> pads, strides, dilations;  // empty: absent from the table
  bool same;
  int group;
  bool bias;
  // Number of weight tensors Built makes: the first has the kernel shape, each later one the shape
  // {kernel[0]}.
  int weight_count;
};

// Builds one operator of the family named by Family::op against a runtime set to the family's
// framework, with an input map of the given shape and a 1x1x1x1 output map that a successful
// resize must reshape. The members own every object the operator is handed a pointer to; op_ is
// declared last, so it is destroyed first.
class Built {
 public:
  explicit Built(const Family& f) {
    runtime_.framework_id_ = f.framework;
    runtime_.data_type_ = 1;
    runtime_.data_format_ = 1;
    in_ = std::make_unique<nolkllm::FeatureMap>(nolkllm::FeatureMap::FeatureInfo{"in", 0, f.input, 1}, 4);
    out_ = std::make_unique<nolkllm::FeatureMap>(nolkllm::FeatureMap::FeatureInfo{"out", 1, {1, 1, 1, 1}, 1}, 4);
    for (int i = 0; i < f.weight_count; ++i) {
      nolkllm::Tensor::TensorInfo info;
      // Weights after the first stand for the bias: one value per output channel, kernel[0] of
      // them.
      info.shape = i == 0 ? f.kernel : std::vector<int>{f.kernel[0]};
      tensors_.push_back(std::make_unique<nolkllm::Tensor>(info, static_cast<int>(info.shape.size())));
      weights_.push_back(tensors_.back().get());
    }
    inputs_ = {in_.get()};
    outputs_ = {out_.get()};
    // An empty list yields a null offset, so the field is left out of the table rather than
    // written empty.
    auto vec = [&](const std::vector<uint8_t>& v) { return v.empty() ? 0 : fbb_.CreateVector(v); };
    const auto pads = vec(f.pads), strides = vec(f.strides), dilations = vec(f.dilations);
    // Padding method 0 for SAME, 1 otherwise; GroupConv2D's table takes no method, so the Group
    // rows follow their framework's rule whatever same says.
    const uint8_t method = f.same ? 0 : 1;
    // Any op name other than Conv2d and Depthwise builds GroupConv2D; the tables use Group.
    if (f.op == "Conv2d") {
      fbb_.Finish(nolkllm::lite::CreateConv2dParam(fbb_, pads, strides, dilations, 1, f.bias, method));
      // root reads fbb_'s finished buffer, so Finish has to come first.
      op_ = std::make_unique<nolkllm::Conv2dCPU>(inputs_, outputs_, weights_, root<nolkllm::lite::Conv2dParam>(),
                                                 &runtime_);
    } else if (f.op == "Depthwise") {
      fbb_.Finish(nolkllm::lite::CreateDepthwiseParam(fbb_, pads, strides, dilations, 1, f.bias, method));
      op_ = std::make_unique<nolkllm::DepthwiseCPU>(inputs_, outputs_, weights_,
                                                    root<nolkllm::lite::DepthwiseParam>(), &runtime_);
    } else {
      fbb_.Finish(nolkllm::lite::CreateGroupConv2DParam(fbb_, f.group, pads, strides, dilations, 1, f.bias));
      op_ = std::make_unique<nolkllm::GroupConv2DCPU>(inputs_, outputs_, weights_,
                                                      root<nolkllm::lite::GroupConv2DParam>(), &runtime_);
    }
  }

  nolkllm::Operator& op() { return *op_; }
  const std::vector<int>& output() const { return out_->dims_; }
  int count() const { return out_->count_; }

 private:
  // A typed view into fbb_'s buffer, valid only after Finish and for as long as this Built lives.
  template <class P>
  const P& root() {
    return *flatbuffers::GetRoot<P>(fbb_.GetBufferPointer());
  }

  nolkllm::CPURuntime runtime_;
  flatbuffers::FlatBufferBuilder fbb_;
  std::unique_ptr<nolkllm::FeatureMap> in_, out_;
  std::vector<std::unique_ptr<nolkllm::Tensor>> tensors_;
  std::vector<nolkllm::FeatureMap*> inputs_, outputs_;
  std::vector<nolkllm::Tensor*> weights_;
  std::unique_ptr<nolkllm::Operator> op_;
};

// Tests raise the global log level to 4; the fixture puts the previous level back whatever the
// test does.
class ConvFamilies : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Resizes each built operator and checks the return code, the output dims and the element count.
// The expected counts round channels up to a multiple of 4: [2, 5, 5, 5] gives 2 * 8 * 25 = 400
// and [1, 7, 1, 1] gives 8.
TEST_F(ConvFamilies, ResizeByFramework) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    Family f;
    int result;
    std::vector<int> output;  // when resized
    int count;
  };
  const std::vector<uint8_t> s2 = {1, 1, 2, 2}, p1 = {1, 1, 1, 1};
  // Traced rows: TensorFlow GroupConv2D with same set still gets VALID, (5 + 1 - 3) / 2 = 1; Caffe
  // and ONNX accept a 1x1 kernel whose input channels equal C * H * W = 5 * 3 * 3 = 45 and give a
  // 1x1 output, while TensorFlow, or a 3x3 kernel, refuses it; group 3 does not divide 8 channels,
  // and a group-2 kernel must have 8 / 2 = 4 input channels.
  const Case cases[] = {
      {"tf SAME 5x5 s2", {kTensorflow, "Conv2d", {1, 4, 5, 5}, {8, 4, 3, 3}, {}, s2}, 0, {1, 8, 3, 3}, 72},
      {"tf SAME 6x6 s2", {kTensorflow, "Conv2d", {1, 4, 6, 6}, {8, 4, 3, 3}, {}, s2}, 0, {1, 8, 3, 3}, 72},
      {"tf VALID 5x5 s2", {kTensorflow, "Conv2d", {1, 4, 5, 5}, {8, 4, 3, 3}, {}, s2, {}, false}, 0, {1, 8, 1, 1}, 8},
      {"caffe pads 1", {kCaffe, "Conv2d", {2, 3, 5, 5}, {5, 3, 3, 3}, p1}, 0, {2, 5, 5, 5}, 2 * 8 * 25},
      {"caffe flattened FC", {kCaffe, "Conv2d", {1, 5, 3, 3}, {7, 45, 1, 1}}, 0, {1, 7, 1, 1}, 8},
      {"onnx flattened FC", {kOnnx, "Conv2d", {2, 5, 3, 3}, {7, 45, 1, 1}}, 0, {2, 7, 1, 1}, 16},
      {"caffe kernel of other channels", {kCaffe, "Conv2d", {1, 5, 3, 3}, {7, 4, 1, 1}}, -1, {}, 0},
      {"tf kernel of C*H*W channels", {kTensorflow, "Conv2d", {1, 5, 3, 3}, {7, 45, 1, 1}}, -1, {}, 0},
      {"caffe flattened with 3x3 kernel", {kCaffe, "Conv2d", {1, 5, 3, 3}, {7, 45, 3, 3}, p1}, -1, {}, 0},
      {"tf VALID window past input", {kTensorflow, "Conv2d", {1, 4, 2, 2}, {4, 4, 3, 3}, {}, s2, {}, false}, -1, {}, 0},
      {"depthwise tf SAME", {kTensorflow, "Depthwise", {2, 6, 6, 6}, {1, 6, 3, 3}, {}, s2}, 0, {2, 6, 3, 3}, 2 * 8 * 9},
      {"depthwise dilation 2", {kPytorch, "Depthwise", {1, 6, 9, 9}, {1, 6, 3, 3}, {}, {1, 1, 1, 1}, {1, 1, 2, 2}},
       0, {1, 6, 5, 5}, 8 * 25},
      {"depthwise other channels", {kTensorflow, "Depthwise", {1, 5, 6, 6}, {1, 6, 3, 3}}, -1, {}, 0},
      {"group tf takes VALID", {kTensorflow, "Group", {1, 8, 5, 5}, {8, 4, 3, 3}, {}, s2, {}, true, 2}, 0, {1, 8, 1, 1}, 8},
      {"group caffe pads 1", {kCaffe, "Group", {1, 8, 5, 5}, {12, 4, 3, 3}, p1, {1, 1, 1, 1}, {}, true, 2}, 0,
       {1, 12, 5, 5}, 12 * 25},
      {"group not dividing channels", {kCaffe, "Group", {1, 8, 5, 5}, {9, 4, 3, 3}, p1, {1, 1, 1, 1}, {}, true, 3},
       -1, {}, 0},
      {"group kernel of other channels", {kCaffe, "Group", {1, 8, 5, 5}, {8, 8, 3, 3}, p1, {1, 1, 1, 1}, {}, true, 2},
       -1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b(c.f);
    // Construction must succeed here; only resize is under test.
    ASSERT_TRUE(b.op().valid());
    // Started after construction, so only resize's messages are counted: a refusal logs exactly
    // one line containing "() --- ".
    nolktest::LogCapture log;
    EXPECT_EQ(b.op().resize(), c.result);
    if (c.result != 0) {
      EXPECT_EQ(log.count("() --- "), 1) << log.dump();
      continue;
    }
    // Dims and count are compared only after a successful resize.
    EXPECT_EQ(b.output(), c.output);
    EXPECT_EQ(b.count(), c.count);
  }
}

// Parameters the families refuse at construction, each leaving the operator invalid and logging
// its message exactly once: three strides, a zero stride or dilation, two pads, group 0, a set
// bias flag with only one weight tensor, no kernel, and a kernel with a zero size.
TEST_F(ConvFamilies, InvalidParametersRefusedAtCreation) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    Family f;
    const char* message;
  };
  const Case cases[] = {
      {"three strides", {kCaffe, "Conv2d", {1, 4, 5, 5}, {4, 4, 3, 3}, {}, {1, 1, 1}}, "Conv2dCPU: invalid parameters."},
      {"stride 0", {kCaffe, "Depthwise", {1, 4, 5, 5}, {1, 4, 3, 3}, {}, {1, 1, 0, 1}},
       "DepthwiseCPU: invalid parameters."},
      {"dilation 0", {kCaffe, "Conv2d", {1, 4, 5, 5}, {4, 4, 3, 3}, {}, {1, 1, 1, 1}, {1, 1, 1, 0}},
       "Conv2dCPU: invalid parameters."},
      {"two pads", {kCaffe, "Group", {1, 4, 5, 5}, {4, 4, 3, 3}, {1, 1}}, "GroupConv2DCPU: invalid parameters."},
      {"group 0", {kCaffe, "Group", {1, 4, 5, 5}, {4, 4, 3, 3}, {}, {1, 1, 1, 1}, {}, true, 0},
       "GroupConv2DCPU: invalid parameters."},
      {"bias flag without bias", {kCaffe, "Conv2d", {1, 4, 5, 5}, {4, 4, 3, 3}, {}, {1, 1, 1, 1}, {}, true, 1, true},
       "Conv2dCPU needs 2 weight tensors, got 1."},
      {"no kernel", {kCaffe, "Depthwise", {1, 4, 5, 5}, {1, 4, 3, 3}, {}, {1, 1, 1, 1}, {}, true, 1, false, 0},
       "DepthwiseCPU needs 1 weight tensors, got 0."},
      {"kernel with a zero size", {kCaffe, "Conv2d", {1, 4, 5, 5}, {4, 4, 0, 3}},
       "Conv2dCPU: kernel [] is not a 4-D shape of positive sizes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture starts before Built because these refusals are logged by the constructor.
    nolktest::LogCapture log;
    Built b(c.f);
    EXPECT_FALSE(b.op().valid());
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

}  // namespace
