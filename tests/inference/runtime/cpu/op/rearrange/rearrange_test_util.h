// What the tests of the data-moving classic ops share: a model in the net type of an element type
// (fp32 NC4HW4, int8 or uint8 NC8HW8), distinct input values with marked padding lanes, and the check
// of an output block against natural NCHW data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/classic_fixture/classic_op_harness.h"

namespace nolktest {

template <class T>
constexpr int blockOf() {
  return std::is_same<T, float>::value ? 4 : 8;
}

template <class T>
const char* typeName() {
  return std::is_same<T, float>::value ? "fp32" : std::is_same<T, int8_t>::value ? "int8" : "uint8";
}

// The model in T's net type; 8-bit nets quantise every layer alike, so data moves unchanged.
template <class T>
ClassicModel inNetType(ClassicModel model) {
  if (std::is_same<T, int8_t>::value) model.quantised(1, 0.5f, 0);
  if (std::is_same<T, uint8_t>::value) model.quantised(5, 0.5f, 128);
  return model;
}

// `count` different values (bytes wrap after 256), never equal to the padding mark.
template <class T>
std::vector<T> distinctValues(size_t count, int seed = 0) {
  std::vector<T> v(count);
  for (size_t i = 0; i < count; ++i) {
    if (std::is_same<T, float>::value) {
      v[i] = static_cast<T>(static_cast<float>(i + seed) * 0.5f - 7.0f);
    } else {
      v[i] = static_cast<T>(static_cast<uint8_t>((i + seed) % 255));
    }
  }
  return v;
}

// The value the input's padding lanes hold: no op may carry it into an output's data.
template <class T>
T paddingMark() {
  return std::is_same<T, float>::value ? static_cast<T>(-999.0f) : static_cast<T>(static_cast<uint8_t>(255));
}

template <class T>
T sentinelValue() {
  T v;
  std::memset(&v, ClassicOpHarness::kSentinel, sizeof(T));
  return v;
}

// The input block of NCHW data: padding lanes hold paddingMark.
template <class T>
std::vector<T> inputBlock(const std::vector<T>& nchw, const std::vector<int>& dims) {
  return toBlocked(nchw, dims, blockOf<T>(), paddingMark<T>());
}

// Checks output `name` against NCHW data `want` of shape `dims`: its shape, every data lane and, when
// `padding_untouched`, that its padding lanes still hold the sentinel; and that nothing past it was
// written.
template <class T>
void expectOutput(const ClassicOpHarness& h, const std::string& name, const std::vector<int>& dims,
                  const std::vector<T>& want, bool padding_untouched = true) {
  const nolkllm::FeatureMap* map = h.feature(name);
  ASSERT_NE(map, nullptr) << name;
  ASSERT_EQ(map->dims_, dims) << name;
  const std::vector<T> got = h.output<T>(name);
  const std::vector<T> expected = toBlocked(want, dims, blockOf<T>(), sentinelValue<T>());
  ASSERT_EQ(got.size(), expected.size()) << name;
  const std::vector<T> data = fromBlocked(got, dims, blockOf<T>());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(std::memcmp(&data[i], &want[i], sizeof(T)), 0) << name << ": NCHW element " << i;
  }
  if (padding_untouched) {
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(T)), 0) << name << ": a padding lane";
  }
  EXPECT_TRUE(h.guardIntact(name)) << name;
}

}  // namespace nolktest
