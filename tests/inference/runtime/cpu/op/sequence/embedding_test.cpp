// Embedding (op 26) and PosEncode (op 106) through the classic operator harness: table rows by id in
// both table layouts and the plain layout, ids outside the table giving zero rows with a message, and
// the position encoding's p = 0 rule and odd widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log/nolk_log.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr float kUnwritten = -777.0f;

// Row r of the natural [V, E] table: distinct, non-zero values.
float tableValue(int r, int j) { return static_cast<float>(r * 100 + j + 1); }

ClassicModel tableModel(int op_type, const std::vector<int32_t>& input, const std::vector<int32_t>& output,
                        const std::vector<int32_t>& table_dims, const std::vector<float>& table) {
  ClassicLayer op;
  op.name = "op";
  op.type = op_type == 26 ? "Embedding" : "PosEncode";
  op.op_type = static_cast<uint8_t>(op_type);
  op.outputs = {output};
  op.weights = {0};
  ClassicModel model = nolktest::oneLayerModel({input}, op);
  // The net sizes a weight with its dim 1 rounded up to the channel block: the area holds that much.
  std::vector<float> padded = table;
  padded.resize(std::max<size_t>(padded.size(), table_dims[0] * ((table_dims[1] + 3) / 4 * 4)), 0.0f);
  nolktest::ClassicWeight w;
  w.dims = table_dims;
  w.bytes = nolktest::bytesOf(padded);
  model.weights.push_back(w);
  return model;
}

// The [V, E] table in the 4-D layout: the vocabulary is the channel dimension of an NC4HW4 block.
std::vector<float> blockedTable(int vocabulary, int width) {
  std::vector<float> t((vocabulary + 3) / 4 * 4 * width, 0.0f);
  for (int id = 0; id < vocabulary; ++id)
    for (int j = 0; j < width; ++j) t[4 * width * (id / 4) + 4 * j + id % 4] = tableValue(id, j);
  return t;
}

std::vector<float> plainTable(int vocabulary, int width) {
  std::vector<float> t(vocabulary * width);
  for (int id = 0; id < vocabulary; ++id)
    for (int j = 0; j < width; ++j) t[id * width + j] = tableValue(id, j);
  return t;
}

class SequenceOps : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Ids are truncated toward zero; in the 4-D layout id 0 is a zero row although table row 0 is not; an
// id outside [0, V) (negative, V, huge, NaN) gives a zero row and one message per forward.
TEST_F(SequenceOps, EmbeddingRowsByIdInEveryTableLayout) {
  *nolkllm::getLogLevel() = 4;
  const int vocabulary = 7;
  const std::vector<float> ids = {2.9f, 0.0f, 6.0f, -1.0f, 7.0f, 1.0f, 3.2e9f, NAN};
  const int positions = static_cast<int>(ids.size());
  const std::vector<int> good = {2, 0, 6, -1, -1, 1, -1, -1};  // -1: outside the table
  for (const bool four_d : {true, false}) {
    for (const int width : {6, 3}) {
      SCOPED_TRACE(testing::Message() << (four_d ? "4-D" : "2-D") << " table, E = " << width);
      const std::vector<int32_t> table_dims =
          four_d ? std::vector<int32_t>{vocabulary, width, 1, 1} : std::vector<int32_t>{vocabulary, width};
      ClassicModel model = tableModel(26, {1, positions, 1, 1}, {positions, width, 1, 1}, table_dims,
                                      four_d ? blockedTable(vocabulary, width) : plainTable(vocabulary, width));
      ClassicOpHarness h(std::move(model));
      ASSERT_EQ(h.status(), 0);
      EXPECT_EQ(h.feature("op")->dims_, (std::vector<int>{positions, width, 1, 1}));
      std::vector<float> in = ids;
      in.resize(positions, 0.0f);
      ASSERT_TRUE(h.setInput("data", {1, positions, 1, 1}, in));
      nolktest::LogCapture log;
      ASSERT_TRUE(h.forward());
      EXPECT_EQ(log.count("is outside the table of 7 rows."), 1) << log.dump();
      const auto* raw = static_cast<const float*>(h.feature("op")->memBlock()->data_);
      for (int i = 0; i < positions; ++i) {
        // 4-D rows run on to the end of their last channel block: the spare lanes are cleared.
        for (int j = 0; j < (four_d ? (width + 3) / 4 * 4 : width); ++j) {
          const int id = good[i];
          const float want = id < 0 || (four_d && id == 0) || j >= width ? 0.0f : tableValue(id, j);
          // 4-D: a row of whole channel blocks per position; 2-D: the ids are the channels of a block of
          // spatial extent E.
          const size_t at = four_d ? i * ((width + 3) / 4 * 4) + j : (i / 4) * 4 * width + 4 * j + i % 4;
          EXPECT_EQ(raw[at], want) << "position " << i << ", value " << j;
        }
      }
      EXPECT_TRUE(h.guardIntact("op"));
    }
  }
}

// The net sizes a [V, E, 1, 1] table as V rows of E rounded up to 4; the 4-D read takes V rounded up to
// 4 rows of E. Where the first is smaller (E a multiple of 4, V not) the layer is refused at creation
// with both counts; where it is not, the table runs (EmbeddingRowsByIdInEveryTableLayout).
TEST_F(SequenceOps, FourDTableShorterThanItsBlockedRowsIsRefusedAtCreation) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    int vocabulary, width;
    const char* message;
  };
  const Case cases[] = {
      {13, 8, "table [] of 13 rows of 8 holds 104 values, its rows in channel blocks of 4 take 128."},
      {6, 4, "table [] of 6 rows of 4 holds 24 values, its rows in channel blocks of 4 take 32."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The model file holds the whole blocked table: only the net's count of it is short.
    ClassicModel model = tableModel(26, {1, 4, 1, 1}, {4, c.width, 1, 1}, {c.vocabulary, c.width, 1, 1},
                                    blockedTable(c.vocabulary, c.width));
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_NE(h.status(), 0);
    EXPECT_TRUE(log.contains("Func: create() --- EmbeddingCPU: " + std::string(c.message))) << log.dump();
  }
}

// The plain layout (tensorflow models): out[n][k][j] = table[id_j][k], every image reading the same ids.
TEST_F(SequenceOps, EmbeddingPlainLayout) {
  *nolkllm::getLogLevel() = 4;
  const int vocabulary = 5, width = 3;
  ClassicModel model = tableModel(26, {1, 2, 1, 4}, {2, width, 1, 4}, {vocabulary, width}, plainTable(vocabulary, width));
  model.data_format = 0;
  model.framework = "tensorflow";
  ClassicOpHarness h(std::move(model), {4});
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {1, 2, 1, 4}, std::vector<float>{4.0f, 0.0f, 9.0f, 2.5f, 0, 0, 0, 0}));
  ASSERT_TRUE(h.forward());
  const std::vector<float> out = h.output<float>("op");
  const int ids[] = {4, 0, -1, 2};
  ASSERT_EQ(out.size(), 2u * width * 4);
  for (int n = 0; n < 2; ++n)
    for (int k = 0; k < width; ++k)
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(out[(n * width + k) * 4 + j], ids[j] < 0 ? 0.0f : tableValue(ids[j], k)) << n << k << j;
}

TEST_F(SequenceOps, Int8NetIsRefusedWithOneMessage) {
  *nolkllm::getLogLevel() = 4;
  ClassicModel model = tableModel(26, {1, 4, 1, 1}, {4, 8, 1, 1}, {6, 8}, plainTable(6, 8));
  model.quantised(1, 0.1f, 0);
  nolktest::LogCapture log;
  ClassicOpHarness h(std::move(model));
  EXPECT_NE(h.status(), 0);
  EXPECT_EQ(log.count("EmbeddingCPUCreator do not support 6 type yet."), 1) << log.dump();
}

// Row p of D values: p = 0 is H zeros and H ones, later rows sin and cos of p * f_i.
TEST_F(SequenceOps, PosEncodeRows) {
  struct Case {
    int positions, depth;
  };
  for (const Case c : {Case{1, 6}, Case{5, 8}, Case{3, 2}}) {
    SCOPED_TRACE(testing::Message() << "P = " << c.positions << ", D = " << c.depth);
    const int half = c.depth / 2;
    std::vector<float> freq(half);
    for (int i = 0; i < half; ++i) freq[i] = 1.0f / std::pow(10000.0f, 2.0f * i / c.depth);
    ClassicModel model = tableModel(106, {1, c.positions, 1, 1}, {c.positions, 2 * half, 1, 1}, {1, half}, freq);
    model.data_format = 0;
    ClassicOpHarness h(std::move(model), {4});
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(h.feature("op")->dims_, (std::vector<int>{c.positions, 2 * half, 1, 1}));
    ASSERT_TRUE(h.setInput("data", {1, c.positions, 1, 1}, std::vector<float>(c.positions, 0.0f)));
    ASSERT_TRUE(h.forward());
    const std::vector<float> out = h.output<float>("op");
    for (int p = 0; p < c.positions; ++p) {
      for (int i = 0; i < half; ++i) {
        const double x = static_cast<double>(static_cast<float>(p) * freq[i]);
        EXPECT_NEAR(out[p * 2 * half + i], p == 0 ? 0.0 : std::sin(x), 2e-6) << p << " " << i;
        EXPECT_NEAR(out[p * 2 * half + half + i], p == 0 ? 1.0 : std::cos(x), 2e-6) << p << " " << i;
      }
    }
    EXPECT_TRUE(h.guardIntact("op"));
  }
}

}  // namespace
