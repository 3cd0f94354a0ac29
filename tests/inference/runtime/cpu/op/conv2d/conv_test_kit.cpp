/*
 * Test helpers that turn a ConvCase into a one-layer lite model and check the operator against a
 * double-precision reference. expectConv computes each batch's output geometry with shapeOf,
 * builds the model once with convModel (declaring the first batch's output) and hands both to
 * expectMatchesReference, which feeds blocked inputs, runs the harness and compares every output.
 * Weights and bias come from seeded sequences, so the packed model data and the reference are
 * regenerated from the same case and agree without being stored.
 */
#include "conv_test_kit.h"

#include <algorithm>
#include <cmath>

#include "reference/activation_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"

namespace nolktest {

namespace {

// Output size and effective leading pads of one axis, from the frameworks' definitions.
struct Axis {
  int out, pad_before;
};
// Caffe, ONNX and PyTorch use their explicit pads; otherwise SAME gives ceil(in / stride) with
// half the needed padding before (rounded down, the rest after) and VALID gives (in + 1 - extent)
// / stride with the model's leading pad. Example, SAME in 5, kernel 3, stride 2: out 3, padding (3
// - 1) * 2 + 3 - 5 = 2, so 1 before.
Axis outputAxis(const ConvCase& s, int in, int k, int stride, int dilation, int pad_before, int pad_after) {
  const int extent = (k - 1) * dilation + 1;
  if (s.framework == "caffe" || s.framework == "onnx" || s.framework == "pytorch") {
    return {(in + pad_before + pad_after - extent) / stride + 1, pad_before};
  }
  // GroupConv2D is kept off SAME because its parameter table carries no padding method (see
  // paramOf).
  if (s.same && s.op != kGroupConv2D) {
    const int out = (in + stride - 1) / stride;
    return {out, std::max(0, (out - 1) * stride + extent - in) / 2};
  }
  return {(in + 1 - extent) / stride, pad_before};
}

// Depthwise convolves each of the c channels alone, so it counts as c groups and each output reads
// one input channel.
int groupsOf(const ConvCase& s) { return s.op == kDepthwise ? s.c : s.groups; }

// The weights as the operator reads them, with the dims the model gives them.
ClassicWeight packedKernel(const ConvCase& s) {
  // Input channels per group, the kernel's second dim.
  const int in = s.c / groupsOf(s);
  ClassicWeight kernel;
  if (s.op == kDepthwise) {
    kernel.dims = {1, s.c, s.kh, s.kw};
    kernel.bytes = bytesOf(toBlocked(naturalWeights(s), {1, s.c, s.kh, s.kw}, 4));
  } else {
    kernel.dims = {s.o, in, s.kh, s.kw};
    kernel.bytes = bytesOf(packConvWeights(naturalWeights(s), s.o, in, s.kh, s.kw, 4));
  }
  return kernel;
}

// Returns a writer that holds by value every field it needs, so it can build the parameter table
// after s is gone, into whichever builder it is handed.
ParamWriter paramOf(const ConvCase& s) {
  const std::vector<uint8_t> pads(s.pads.begin(), s.pads.end());
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(s.sh), static_cast<uint8_t>(s.sw)};
  const std::vector<uint8_t> dilations = {1, 1, static_cast<uint8_t>(s.dh), static_cast<uint8_t>(s.dw)};
  const uint8_t act = static_cast<uint8_t>(s.activation), method = s.same ? 0 : 1;
  const bool bias = s.bias;
  const int op = s.op, groups = s.groups;
  return [=](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    namespace lite = nolkllm::lite;
    // FullyConnected takes no pads, strides or dilations, so it returns before those vectors are
    // built.
    if (op == kFullyConnected) return lite::CreateFullyConnectedParam(fbb, act, 0, 0, bias).Union();
    // The vectors are built before the table that refers to them, as flatbuffers needs nested
    // objects finished before their parent table starts.
    const auto p = fbb.CreateVector(pads), st = fbb.CreateVector(strides), d = fbb.CreateVector(dilations);
    if (op == kDepthwise) return lite::CreateDepthwiseParam(fbb, p, st, d, act, bias, method).Union();
    if (op == kGroupConv2D) return lite::CreateGroupConv2DParam(fbb, groups, p, st, d, act, bias).Union();
    return lite::CreateConv2dParam(fbb, p, st, d, act, bias, method).Union();
  };
}

}  // namespace

// A linear congruential sequence from a scrambled seed; x >> 8 fits in 24 bits, so the int is
// non-negative, % 2001 - 1000 lies in [-1000, 1000] and the division maps it onto [-1, 1]. The
// same n and seed always give the same values.
std::vector<float> values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(static_cast<int>(x >> 8) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

// Seed 7 for the weights and 11 for the bias (inputs use 100 + run), so each call rebuilds the
// numbers the model was packed from.
std::vector<float> naturalWeights(const ConvCase& s) {
  return values(static_cast<size_t>(s.o) * (s.c / groupsOf(s)) * s.kh * s.kw, 7);
}

std::vector<float> naturalBias(const ConvCase& s) {
  return s.bias ? values(static_cast<size_t>(s.o), 11) : std::vector<float>();
}

ClassicModel convModel(const ConvCase& s, const std::vector<int32_t>& output) {
  ClassicLayer op;
  op.name = "conv";
  op.type = "Convolution";
  op.op_type = static_cast<uint8_t>(s.op);
  op.outputs = {output};
  op.param = paramOf(s);
  // Indices into model.weights: 0 the kernel, 1 the bias pushed below.
  op.weights = s.bias ? std::vector<int>{0, 1} : std::vector<int>{0};
  ClassicModel model = oneLayerModel({{1, s.c, s.h, s.w}}, op);
  model.framework = s.framework;
  // The model is sized for the largest batch, so every run of the case fits.
  model.capacity_scale = *std::max_element(s.batches.begin(), s.batches.end());
  model.weights.push_back(packedKernel(s));
  if (s.bias) {
    // Whole blocks, the padding lanes zero.
    std::vector<float> b = naturalBias(s);
    // Rounded up to whole blocks of 4: o = 5 stores 8 floats, the last 3 zero, while the declared
    // dims stay {5}.
    b.resize(static_cast<size_t>((s.o + 3) / 4 * 4), 0.0f);
    ClassicWeight bias;
    bias.dims = {s.o};
    bias.bytes = bytesOf(b);
    model.weights.push_back(bias);
  }
  return model;
}

// pads are top, right, bottom, left, so rows take [0] before and [2] after, columns [3] before and
// [1] after.
nolkref::Conv2dShape shapeOf(const ConvCase& s, int n, int h, int w) {
  const Axis rows = outputAxis(s, h, s.kh, s.sh, s.dh, s.pads[0], s.pads[2]);
  const Axis cols = outputAxis(s, w, s.kw, s.sw, s.dw, s.pads[3], s.pads[1]);
  nolkref::Conv2dShape shape{
      n, s.c, h, w, s.o, s.kh, s.kw, s.sh, s.sw, s.dh, s.dw, rows.pad_before, cols.pad_before, rows.out, cols.out};
  shape.groups = groupsOf(s);
  return shape;
}

void expectMatchesReference(const ConvCase& s, ClassicModel model, const std::vector<nolkref::Conv2dShape>& runs,
                            const std::function<void(ClassicOpHarness&, size_t run)>& after_run) {
  // One harness serves every run, so successive shapes go through the same operator's resize.
  ClassicOpHarness h(std::move(model), {s.threads});
  ASSERT_EQ(h.status(), 0);
  const std::vector<float> weights = naturalWeights(s);
  const std::vector<float> bias = naturalBias(s);
  for (size_t run = 0; run < runs.size(); ++run) {
    const nolkref::Conv2dShape& shape = runs[run];
    SCOPED_TRACE(testing::Message() << "input [" << shape.n << ", " << shape.c << ", " << shape.h << ", " << shape.w
                                    << "] (run " << run << ")");
    const std::vector<int> in_dims = {shape.n, shape.c, shape.h, shape.w};
    const std::vector<float> input =
        values(static_cast<size_t>(shape.n) * shape.c * shape.h * shape.w, 100 + static_cast<uint32_t>(run));
    ASSERT_TRUE(h.setInput("data", in_dims, toBlocked(input, in_dims, 4)));
    ASSERT_TRUE(h.forward());
    const std::vector<int> out_dims = {shape.n, s.o, shape.out_h, shape.out_w};
    ASSERT_EQ(h.feature("conv")->dims_, out_dims);
    const std::vector<float> got = fromBlocked(h.output<float>("conv"), out_dims, 4);
    const nolkref::Conv2dResult want = nolkref::conv2dReference(input, weights, bias, shape);
    int bad = 0;
    // At most 5 mismatching outputs are reported per run.
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
      const double expect = nolkref::activationReference(s.activation, want.value[i]);
      // The tolerance grows with the reference's magnitude, 1e-5 * (magnitude + 1), plus the
      // activation's own tolerance.
      const double tolerance = 1e-5 * (want.magnitude[i] + 1.0) + nolkref::activationTolerance(s.activation, expect);
      if (std::abs(got[i] - expect) > tolerance) {
        ++bad;
        ADD_FAILURE() << "output " << i << ": " << got[i] << ", want " << expect;
      }
    }
    EXPECT_TRUE(h.guardIntact("conv"));
    if (after_run) after_run(h, run);
  }
}

void expectConv(const ConvCase& s) {
  SCOPED_TRACE(s.name);
  std::vector<nolkref::Conv2dShape> runs;
  for (int n : s.batches) runs.push_back(shapeOf(s, n, s.h, s.w));
  // The declared output takes the first batch's height and width; later batches differ only in n.
  expectMatchesReference(s, convModel(s, {1, s.o, runs[0].out_h, runs[0].out_w}), runs);
}

}  // namespace nolktest
