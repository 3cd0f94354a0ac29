// Reshape (op 20): the shape rules of each layout, the element order of "NCHW" and "NHWC" on the
// blocked layouts in every element type, an unknown order, and the shapes that are refused.
#include "reference/shape_reference.h"
#include "shape_test_kit.h"
#include "tests/support/log_capture.h"

namespace {

using namespace shapetest;

ClassicLayer reshapeLayer(const std::vector<int32_t>& shape, const char* layout,
                          const std::vector<int32_t>& out_dims) {
  ClassicLayer op;
  op.name = "rs";
  op.op_type = 20;
  op.outputs = {out_dims};
  op.param = [shape, layout](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateReshapeParam(fbb, fbb.CreateVector(shape), fbb.CreateString(layout)).Union();
  };
  return op;
}

// The three blocked rules, with channel counts that leave padding lanes in and out, in both orders.
TEST(ReshapeCPU, BlockedOrdersMatchTheReference) {
  struct Case {
    std::vector<int> in;
    std::vector<int32_t> shape;
    std::vector<int> out;
  };
  const Case cases[] = {
      {{1, 12, 1, 1}, {0, 0, 3, 4}, {1, 1, 3, 4}},  // H = W = 1: [1, N, s2, s3]
      {{2, 6, 1, 1}, {9, 9, 2, 3}, {1, 2, 2, 3}},   // the batch becomes the channels
      {{1, 5, 3, 2}, {0, 0, 0, 0}, {5, 6, 1, 1}},   // neither is 1: [C, H * W, 1, 1]
      {{1, 3, 1, 4}, {0, 0, 0, 0}, {1, 3, 1, 4}},   // one of H, W is 1: unchanged
  };
  for (const Case& c : cases) {
    for (const char* layout : {"NCHW", "NHWC"}) {
      for (const ElementType& type : allTypes()) {
        forType(type, [&](auto tag) {
          using T = decltype(tag);
          SCOPED_TRACE(testing::Message() << layout << " [" << c.in[0] << "," << c.in[1] << "," << c.in[2] << ","
                                          << c.in[3] << "]");
          const std::vector<T> in = naturalValues<T>(static_cast<size_t>(c.in[0]) * c.in[1] * c.in[2] * c.in[3]);
          const std::vector<T> want = nolkref::reshapeReference(in, c.in, c.out, layout[1] == 'H');
          ClassicOpHarness h(shapeModel(reshapeLayer(c.shape, layout, c.out), c.in, type), {4});
          expectOutput(h, "rs", c.in, in, c.out, want);
        });
      }
    }
  }
}

// The two orders differ as soon as the channels change with H or W: p q | r s gives p q r s in
// "NCHW" order and p r q s in "NHWC" order.
TEST(ReshapeCPU, OrderExample) {
  struct Case {
    const char* layout;
    std::vector<float> want;
  };
  const Case cases[] = {{"NCHW", {1, 2, 3, 4}}, {"NHWC", {1, 3, 2, 4}}};
  for (const Case& c : cases) {
    ClassicModel model = nolktest::oneLayerModel({{1, 2, 1, 2}}, reshapeLayer({0, 4, 1, 1}, c.layout, {1, 4, 1, 1}));
    model.data_format = 0;
    ClassicOpHarness h(std::move(model));
    expectOutput<float>(h, "rs", {1, 2, 1, 2}, {1, 2, 3, 4}, {1, 4, 1, 1}, c.want, 1);
  }
}

// NCHW data (a block of 1) in both orders, and the batch inferred from new_shape.
TEST(ReshapeCPU, PlainLayout) {
  for (const char* layout : {"NCHW", "NHWC"}) {
    SCOPED_TRACE(layout);
    const std::vector<int> dims = {1, 2, 3, 4}, out = {1, 4, 3, 2};
    ClassicModel model = nolktest::oneLayerModel({{1, 2, 3, 4}}, reshapeLayer({7, 4, 3, 2}, layout, {1, 4, 3, 2}));
    model.data_format = 0;
    ClassicOpHarness h(std::move(model));
    const std::vector<float> in = naturalValues<float>(24);
    expectOutput(h, "rs", dims, in, out, nolkref::reshapeReference(in, dims, out, layout[1] == 'H'), 1);
  }
}

// An unknown order: fp32 logs and copies the block as it lies; the 8-bit leaves log and fail.
TEST(ReshapeCPU, UnknownOrder) {
  for (const ElementType& type : allTypes()) {
    forType(type, [&](auto tag) {
      using T = decltype(tag);
      ClassicOpHarness h(shapeModel(reshapeLayer({0, 0, 0, 0}, "nchw", {1, 3, 1, 4}), {1, 3, 1, 4}, type));
      ASSERT_EQ(h.status(), 0);
      const int b = sizeof(T) == 1 ? 8 : 4;
      const std::vector<T> block = nolktest::toBlocked(naturalValues<T>(12), {1, 3, 1, 4}, b);
      ASSERT_TRUE(h.setInput("data", {1, 3, 1, 4}, block));
      nolktest::LogCapture log;
      EXPECT_EQ(h.forward(), sizeof(T) == 4);
      EXPECT_EQ(log.count("received unsupported format in op Reshape"), 1) << log.dump();
      if (sizeof(T) == 4) {
        const std::vector<T> got = h.output<T>("rs");
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 12, block.begin()));
      }
    });
  }
}

TEST(ReshapeCPU, BadShapesAreRefused) {
  struct Case {
    const char* name;
    uint8_t format;  // lite code
    std::vector<int32_t> in;
    std::vector<int32_t> shape;
    const char* message;
  };
  const Case cases[] = {
      {"count differs", 0, {1, 2, 3, 4}, {1, 5, 1, 1}, "ReshapeCPU resize shape do not match."},
      {"batch dropped", 2, {2, 8, 4, 4}, {0, 0, 0, 0}, "ReshapeCPU resize shape do not match."},
      {"s2 * s3 is not N", 2, {2, 8, 1, 1}, {0, 0, 4, 4}, "ReshapeCPU resize shape do not match."},
      {"three entries", 2, {1, 8, 1, 1}, {1, 8, 1}, "ReshapeCPU new_shape size is error."},
      {"negative size", 0, {1, 2, 3, 4}, {1, -4, 3, -2}, "ReshapeCPU new_shape 1 -4 3 -2 has a size below 1."},
      {"zero size", 2, {1, 8, 1, 1}, {1, 8, 0, 8}, "ReshapeCPU new_shape 1 8 0 8 has a size below 1."},
      {"NHWC format", 1, {1, 2, 3, 4}, {1, 4, 3, 2}, "ReshapeCPU resize do not support 2 data_format yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicModel model = nolktest::oneLayerModel({c.in}, reshapeLayer(c.shape, "NCHW", c.in));
    model.data_format = c.format;
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(std::string("File: inference/runtime/cpu/op/reshape_cpu, Func: resize() --- ") + c.message), 1)
        << log.dump();
  }
}

// The listed shape rules that are accepted.
TEST(ReshapeCPU, AcceptedShapes) {
  struct Case {
    std::vector<int32_t> in;
    std::vector<int32_t> shape;
    std::vector<int> out;
  };
  const Case cases[] = {{{1, 256, 1, 1}, {1, 1, 16, 16}, {1, 1, 16, 16}},
                        {{1, 8, 4, 4}, {5, 6, 7, 8}, {8, 16, 1, 1}},
                        {{1, 8, 1, 4}, {5, 6, 7, 8}, {1, 8, 1, 4}}};
  for (const Case& c : cases) {
    ClassicOpHarness h(nolktest::oneLayerModel({c.in}, reshapeLayer(c.shape, "NCHW", c.in)));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(h.feature("rs")->dims_, c.out);
  }
}

}  // namespace
