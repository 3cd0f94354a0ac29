// The classic BatchMatMul fp32 (op 96) through real lite models in the plain layout: "Transpose" (Q * P^T)
// and "NotTranspose" (Q * P) against a double product of the natural matrices on every matrix of the
// batch, other types leaving the output as it was, shapes the products cannot use refused with -2, and
// data types without an fp32 leaf refused at creation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../conv2d/conv_test_kit.h"
#include "base/log/nolk_log.h"
#include "reference/matmul_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;
using nolktest::values;

constexpr int kBatchMatMul = 96;
constexpr uint32_t kSentinelWord = 0x01010101u * ClassicOpHarness::kSentinel;

// P = [1, nb, m, k], Q = [1, q_nb (nb when 0), q_rows, q_cols]; the output shape follows the op's rule.
struct BmmCase {
  const char* name;
  std::string type;
  int nb, m, k, q_rows, q_cols;
  int q_nb = 0;
  int qMatrices() const { return q_nb != 0 ? q_nb : nb; }
};

class BatchMatMulCPUFP32 : public nolktest::ConvOpTest {};

std::vector<int> outputShape(const BmmCase& c) {
  const bool same = c.m == c.q_rows && c.k == c.q_cols;
  return {1, c.nb, c.m, same ? c.q_rows : c.k};
}

ClassicModel bmmModel(const BmmCase& c) {
  ClassicLayer op;
  op.name = "bmm";
  op.op_type = kBatchMatMul;
  op.outputs = {outputShape(c)};
  const std::string type = c.type;
  op.param = [type](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateBatchMatMulParam(fbb, fbb.CreateString(type)).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{1, c.nb, c.m, c.k}, {1, c.qMatrices(), c.q_rows, c.q_cols}}, op);
  model.data_format = 0;
  return model;
}

// Runs the case on `p` and `q`; false when the forward fails.
bool run(ClassicOpHarness& h, const BmmCase& c, const std::vector<float>& p, const std::vector<float>& q) {
  return h.setInput("data0", {1, c.nb, c.m, c.k}, p) &&
         h.setInput("data1", {1, c.qMatrices(), c.q_rows, c.q_cols}, q) && h.forward();
}

void expectUntouched(const ClassicOpHarness& h) {
  for (float f : h.output<float>("bmm")) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    ASSERT_EQ(bits, kSentinelWord);
  }
}

TEST_F(BatchMatMulCPUFP32, ProductsMatchTheReference) {
  const BmmCase cases[] = {
      {"Transpose, 3 matrices", "Transpose", 3, 5, 7, 5, 7},
      {"Transpose, 1 x 1 products", "Transpose", 2, 1, 9, 1, 9},
      {"NotTranspose, square Q", "NotTranspose", 2, 4, 6, 4, 4},
      {"NotTranspose, the leading block of a larger Q", "NotTranspose", 2, 3, 8, 8, 5},
  };
  for (const BmmCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicOpHarness h(bmmModel(c));
    ASSERT_EQ(h.status(), 0);
    const std::vector<float> p = values(static_cast<size_t>(c.nb) * c.m * c.k, 1);
    const std::vector<float> q = values(static_cast<size_t>(c.qMatrices()) * c.q_rows * c.q_cols, 2);
    ASSERT_TRUE(run(h, c, p, q));
    const bool transposed = c.type == "Transpose";
    const int width = transposed ? c.m : c.k;
    ASSERT_EQ(h.feature("bmm")->dims_, (std::vector<int>{1, c.nb, c.m, width}));
    const std::vector<float> got = h.output<float>("bmm");
    ASSERT_EQ(got.size(), static_cast<size_t>(c.nb) * c.m * width);
    for (int i = 0; i < c.nb; ++i) {
      const float* pi = p.data() + static_cast<size_t>(i) * c.m * c.k;
      const float* qi = q.data() + static_cast<size_t>(i) * c.q_rows * c.q_cols;
      for (int r = 0; r < c.m; ++r)
        for (int col = 0; col < width; ++col) {
          // Transpose: row r of Q with row col of P; NotTranspose: row r of Q with column col of P.
          const nolkref::DotResult want = transposed ? nolkref::dot(qi + r * c.q_cols, 1, pi + col * c.k, 1, c.k)
                                                     : nolkref::dot(qi + r * c.q_cols, 1, pi + col, c.k, c.m);
          const float value = got[(static_cast<size_t>(i) * c.m + r) * width + col];
          ASSERT_NEAR(value, want.value, 1e-6 * (want.magnitude + 1))
              << "matrix " << i << " [" << r << ", " << col << "]";
        }
    }
    EXPECT_TRUE(h.guardIntact("bmm"));
  }
}

// The worked examples: [[1, 2], [3, 4]] times its transpose, and the identity times a 2 x 3 matrix.
TEST_F(BatchMatMulCPUFP32, WorkedExamples) {
  const BmmCase transpose{"Transpose", "Transpose", 1, 2, 2, 2, 2};
  ClassicOpHarness t(bmmModel(transpose));
  ASSERT_TRUE(run(t, transpose, {1, 2, 3, 4}, {1, 2, 3, 4}));
  EXPECT_EQ(t.output<float>("bmm"), (std::vector<float>{5, 11, 11, 25}));
  const BmmCase identity{"NotTranspose", "NotTranspose", 1, 2, 3, 2, 2};
  ClassicOpHarness n(bmmModel(identity));
  ASSERT_TRUE(run(n, identity, {1, 2, 3, 4, 5, 6}, {1, 0, 0, 1}));
  EXPECT_EQ(n.output<float>("bmm"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// Types other than the two products compute nothing and the forward succeeds.
TEST_F(BatchMatMulCPUFP32, OtherTypesLeaveTheOutput) {
  for (const char* type : {"None", "transpose", ""}) {
    SCOPED_TRACE(type);
    const BmmCase c{"other", type, 2, 3, 3, 3, 3};
    ClassicOpHarness h(bmmModel(c));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(run(h, c, values(18, 1), values(18, 2)));
    expectUntouched(h);
  }
}

// Shapes the product cannot use fail the forward with -2 and a message, the output untouched.
TEST_F(BatchMatMulCPUFP32, MismatchedShapesAreRefused) {
  *nolkllm::getLogLevel() = 4;
  struct Refusal {
    BmmCase c;
    const char* message;
  };
  const Refusal cases[] = {
      {{"batch counts", "Transpose", 2, 3, 4, 3, 4, 3}, "BatchMatMulCPUFP32: the inputs hold 2 and 3 matrices."},
      {{"Transpose inner dimensions", "Transpose", 1, 3, 4, 3, 5},
       "BatchMatMulCPUFP32: Transpose product of [3 x 5] and [3 x 4] matrices does not fit."},
      {{"NotTranspose with too few rows of Q", "NotTranspose", 1, 4, 6, 2, 4},
       "BatchMatMulCPUFP32: NotTranspose product of [2 x 4] and [4 x 6] matrices does not fit."},
      {{"NotTranspose output narrower than the product", "NotTranspose", 1, 2, 3, 2, 3},
       "BatchMatMulCPUFP32: output matrices of [2 x 2] for a NotTranspose product of [2 x 3]."},
      {{"Transpose output wider than the product", "Transpose", 1, 2, 3, 4, 3},
       "BatchMatMulCPUFP32: output matrices of [2 x 3] for a Transpose product of [2 x 2]."},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.c.name);
    ClassicOpHarness h(bmmModel(r.c));
    ASSERT_EQ(h.status(), 0);
    nolktest::LogCapture log;
    EXPECT_FALSE(run(h, r.c, values(static_cast<size_t>(r.c.nb) * r.c.m * r.c.k, 1),
                     values(static_cast<size_t>(r.c.qMatrices()) * r.c.q_rows * r.c.q_cols, 2)));
    EXPECT_EQ(log.count(r.message), 1) << log.dump();
    expectUntouched(h);
  }
}

TEST_F(BatchMatMulCPUFP32, Int8NetsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  ClassicModel model = bmmModel({"int8", "Transpose", 1, 2, 2, 2, 2});
  model.quantised(1, 0.5f, 0);
  nolktest::LogCapture log;
  ClassicOpHarness h(std::move(model));
  EXPECT_EQ(h.status(), 301);
  EXPECT_EQ(log.count("BatchMatMulCPUCreator do not support 6 type yet."), 1) << log.dump();
}

}  // namespace
