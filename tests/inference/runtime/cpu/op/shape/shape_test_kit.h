// What the shape operator tests share: one operator layer in fp32 (NC4HW4), int8 or uint8 (NC8HW8),
// run through the classic harness on natural data, its output compared bit for bit with a reference,
// padding lanes included (they must keep the harness's sentinel).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "tests/support/classic_fixture/classic_op_harness.h"

namespace shapetest {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

struct ElementType {
  const char* name;
  uint8_t lite;  // lite data type code
};
constexpr ElementType kFp32{"fp32", 4};
constexpr ElementType kInt8{"int8", 1};
constexpr ElementType kUInt8{"uint8", 5};
inline const std::vector<ElementType>& allTypes() {
  static const std::vector<ElementType> types = {kFp32, kInt8, kUInt8};
  return types;
}

// A one-layer model of `op` over one input of `in_dims`, in the layout of `type`.
inline ClassicModel shapeModel(ClassicLayer op, const std::vector<int32_t>& in_dims, ElementType type) {
  ClassicModel model = nolktest::oneLayerModel({in_dims}, std::move(op));
  if (type.lite != 4) model.quantised(type.lite, 0.5f, type.lite == 5 ? 128 : 0);
  return model;
}

// Distinct values that every element type holds exactly (0..119, then again; uint8 100..219 so that
// bytes around the zero point 128 move too).
template <class T>
std::vector<T> naturalValues(size_t count) {
  const size_t base = std::is_same<T, uint8_t>::value ? 100 : 0;
  std::vector<T> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<T>(base + (i * 7 + 3) % 120);
  return v;
}

template <class T>
T sentinel() {
  T s;
  std::memset(&s, ClassicOpHarness::kSentinel, sizeof(T));
  return s;
}

// Runs the net on `input` (natural NCHW data of dims `in_dims`) and checks that the output has dims
// `want_dims` and, as a raw block, equals `want` (natural data) with the sentinel in its padding lanes.
// `b` is the channel block of the net's layout: 4 for fp32, 8 for the 8-bit types, 1 for NCHW.
template <class T>
void expectOutput(ClassicOpHarness& h, const std::string& out, const std::vector<int>& in_dims,
                  const std::vector<T>& input, const std::vector<int>& want_dims, const std::vector<T>& want,
                  int b = sizeof(T) == 1 ? 8 : 4) {
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", in_dims, nolktest::toBlocked(input, in_dims, b)));
  ASSERT_TRUE(h.forward());
  EXPECT_EQ(h.feature(out)->dims_, want_dims);
  const std::vector<T> expected = nolktest::toBlocked(want, want_dims, b, sentinel<T>());
  const std::vector<T> got = h.output<T>(out);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(T)), 0);
  EXPECT_TRUE(h.guardIntact(out));
}

// Calls fn.template operator()<T>() with the element type of `type`.
template <class Fn>
void forType(ElementType type, Fn&& fn) {
  SCOPED_TRACE(type.name);
  if (type.lite == 4) fn(float());
  if (type.lite == 1) fn(int8_t());
  if (type.lite == 5) fn(uint8_t());
}

}  // namespace shapetest
