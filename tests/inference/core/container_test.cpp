// Feature maps and tensors: counts, shapes without a description, dim bounds, tensor fields.
#include "inference/core/container.h"

#include <gtest/gtest.h>

#include <climits>

#include "tests/support/log_capture.h"

namespace {

using nolkllm::FeatureMap;
using nolkllm::Tensor;

// Each case builds a FeatureMap and a Tensor from the same shape and ndims, so both containers
// must follow one counting rule. A given shape fixes the dims whatever ndims says: {2, -3} with
// ndims 4 stays two dims and counts 2*3 = 6. Each dim counts by its magnitude, so {-1, 3, 4, 4}
// counts 1*3*4*4 = 48.
TEST(Container, CountIsTheAbsoluteProductOfTheShape) {
  struct Case {
    std::vector<int> shape;
    int ndims;
    std::vector<int> dims;
    int count;
  };
  // 46340 * 46340 = 2147395600 is just below INT_MAX, so it is the largest square that still
  // counts. INT_MIN has no positive int magnitude, so it is refused with -1 just like 65536 *
  // 65536.
  const Case cases[] = {
      {{1, 3, 4, 4}, 4, {1, 3, 4, 4}, 48},
      {{-1, 3, 4, 4}, 4, {-1, 3, 4, 4}, 48},
      {{2, -3}, 4, {2, -3}, 6},
      {{7}, 1, {7}, 7},
      {{1, 3, 0, 4}, 4, {1, 3, 0, 4}, 0},
      // No shape in the description: ndims zeros, counted when the runtime binds the block.
      {{}, 4, {0, 0, 0, 0}, 0},
      {{}, 0, {}, 0},
      // 65536 * 65536 does not fit an int: refused instead of wrapping to 0.
      {{65536, 65536}, 2, {65536, 65536}, -1},
      {{INT_MIN, 1}, 2, {INT_MIN, 1}, -1},
      {{46340, 46340}, 2, {46340, 46340}, 46340 * 46340},
  };
  for (const Case& c : cases) {
    // A fresh capture per case means the overflow count below sees only this case's map
    // construction.
    nolktest::LogCapture log;
    FeatureMap map({"fm", 3, c.shape, 1}, c.ndims);
    EXPECT_EQ(map.dims_, c.dims);
    EXPECT_EQ(map.count_, c.count);
    // A refused count (-1) logs exactly one overflow line naming the map, and a counted shape logs
    // none. The tensor is built after this check, so its log lines are not inspected.
    EXPECT_EQ(log.count("Element count of [fm] overflows."), c.count < 0 ? 1 : 0) << log.dump();
    Tensor tensor({"t", 1, 0, 0, 0, true, c.shape}, c.ndims);
    EXPECT_EQ(tensor.dims_, c.dims);
    EXPECT_EQ(tensor.count_, c.count);
  }
}

TEST(Container, NewFeatureMapTakesItsDescription) {
  FeatureMap map({"conv1", 5, {1, 8, 2, 2}, 3}, 4);
  EXPECT_EQ(map.name_, "conv1");
  EXPECT_EQ(map.id_, 5);
  EXPECT_EQ(map.data_format_, 3);
  // A new map has no graph id (-1), no memory block and no data until something assigns them.
  EXPECT_EQ(map.graph_id_, -1);
  EXPECT_EQ(map.memBlock(), nullptr);
  EXPECT_FALSE(map.has_data_);
}

TEST(Container, DimOutOfRangeLogsAndYieldsZero) {
  FeatureMap four({"x", 0, {1, 3, 4, 5}, 0}, 4);
  FeatureMap none({"y", 0, {}, 0}, 0);
  struct Case {
    const FeatureMap* map;
    int index;
    int value;
    bool logged;
  };
  // Valid indices run from 0 to ndims-1. A negative index, an index equal to ndims, or any index
  // on a map with no dims returns 0 and logs one line.
  const Case cases[] = {
      {&four, 0, 1, false}, {&four, 3, 5, false}, {&four, 4, 0, true},
      {&four, -1, 0, true}, {&none, 0, 0, true},
  };
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    EXPECT_EQ(c.map->dim(c.index), c.value) << c.index;
    if (c.logged) {
      // ASSERT rather than EXPECT, so lines()[0] is never read from an empty capture.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].text, "File: inference/core/container.cpp, Func: dim() --- Dim index: " +
                                         std::to_string(c.index) + " out of bound.");
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(Container, TensorTakesItsDescriptionAndOwnsItsBuffer) {
  Tensor::TensorInfo info;
  info.name = "w";
  info.data_type = 8;
  info.index = 4;
  info.id = 9;
  // 2^33 does not fit 32 bits, so this value shows the offset is kept at full width.
  info.data_offset = 1LL << 33;
  info.has_data = true;
  info.shape = {64};
  info.role = Tensor::kRoleOneValue;
  info.role_extra = 2;
  info.fp16_offset = 128;
  Tensor tensor(info, 1);
  EXPECT_EQ(tensor.name_, "w");
  EXPECT_EQ(tensor.data_type_, 8);
  EXPECT_EQ(tensor.index_, 4);
  EXPECT_EQ(tensor.id_, 9);
  EXPECT_EQ(tensor.data_offset_, 1LL << 33);
  EXPECT_TRUE(tensor.has_data_);
  EXPECT_EQ(tensor.count_, 64);
  // role_ holds the numeric value of kRoleOneValue, which the test pins at 501.
  EXPECT_EQ(tensor.role_, 501);
  EXPECT_EQ(tensor.role_extra_, 2);
  EXPECT_EQ(tensor.fp16_offset_, 128);
  // Fields not taken from the info start fixed: reserved_ is -1 and both memory pointers are null.
  EXPECT_EQ(tensor.reserved_, -1);
  EXPECT_EQ(tensor.memory_, nullptr);
  EXPECT_EQ(tensor.second_region_, nullptr);
  // The per-tensor quantisation keeps a fractional scale.
  tensor.scale_ = 0.0078125f;
  tensor.zero_point_ = -128;
  EXPECT_FLOAT_EQ(tensor.scale_, 0.0078125f);
  // Released with the tensor (the sanitizer build checks it).
  tensor.buffer_ = std::malloc(32);
}

}  // namespace
