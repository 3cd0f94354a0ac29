// Transpose (op 29): every permutation of the four axes in every element type, against the reference;
// the [0, 1, 2, 0] alias; perms that are not permutations are refused.
#include <algorithm>

#include "reference/shape_reference.h"
#include "shape_test_kit.h"
#include "tests/support/log_capture.h"

namespace {

using namespace shapetest;

// The perm is stored as bytes; the output dims come from the caller, which takes them from the
// reference.
ClassicLayer transposeLayer(const std::vector<uint8_t>& perm, const std::vector<int32_t>& out_dims) {
  ClassicLayer op;
  op.name = "tr";
  op.op_type = 29;
  op.outputs = {out_dims};
  op.param = [perm](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateTransposeParam(fbb, fbb.CreateVector(perm)).Union();
  };
  return op;
}

// 24 permutations x 3 types; C = 3 and 5 leave padding lanes in both layouts, N = 2 moves the batch.
TEST(TransposeCPU, EveryPermutationMatchesTheReference) {
  const std::vector<int> dims = {2, 3, 2, 5};
  // Starting from the sorted perm makes next_permutation visit all 24 orders before it returns
  // false.
  std::vector<int> perm = {0, 1, 2, 3};
  do {
    for (const ElementType& type : allTypes()) {
      forType(type, [&](auto tag) {
        using T = decltype(tag);
        SCOPED_TRACE(testing::Message() << perm[0] << perm[1] << perm[2] << perm[3]);
        const std::vector<T> in = naturalValues<T>(60);
        std::vector<int> od;
        const std::vector<T> want = nolkref::transposeReference(in, dims, perm, &od);
        const std::vector<uint8_t> p(perm.begin(), perm.end());
        // Four threads are used only when W moves to the batch axis; for example, {3, 0, 1, 2}
        // gives [5, 2, 3, 2], with five output images.
        ClassicOpHarness h(shapeModel(transposeLayer(p, od), dims, type), {perm[0] == 3 ? 4 : 1});
        expectOutput(h, "tr", dims, in, od, want);
      });
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
}

// [0, 1, 2, 0] is the C/H exchange, computed on the blocked layout like [0, 2, 1, 3].
TEST(TransposeCPU, ChannelHeightAlias) {
  const std::vector<int> dims = {1, 6, 3, 2};
  for (const ElementType& type : allTypes()) {
    forType(type, [&](auto tag) {
      using T = decltype(tag);
      const std::vector<T> in = naturalValues<T>(36);
      std::vector<int> od;
      // The reference uses the plain C/H exchange, which gives [1, 3, 6, 2]; the layer gets the
      // alias and must match it.
      const std::vector<T> want = nolkref::transposeReference(in, dims, {0, 2, 1, 3}, &od);
      ClassicOpHarness h(shapeModel(transposeLayer({0, 1, 2, 0}, od), dims, type));
      expectOutput(h, "tr", dims, in, od, want);
    });
  }
}

// {0, 1, 2, 5} names an axis past 3 and {0, 1, 1, 3} repeats one, although the repeated axis of
// {0, 1, 2, 0} is accepted as the alias; a three-entry perm fails with its own parameter message.
TEST(TransposeCPU, BadPermsAreRefused) {
  struct Case {
    std::vector<uint8_t> perm;
    const char* message;
  };
  const Case cases[] = {
      {{0, 1, 2, 5}, "TransposeCPU perm 0 1 2 5 is not a permutation of the four axes."},
      {{0, 1, 1, 3}, "TransposeCPU perm 0 1 1 3 is not a permutation of the four axes."},
      {{0, 2, 1}, "TransposeCPU: invalid parameters: perm has 3 entries, 4 needed."},
  };
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    // The output dims here do not matter because the build is refused; each case gives status 301.
    ClassicOpHarness h(shapeModel(transposeLayer(c.perm, {1, 3, 5, 7}), {1, 3, 5, 7}, kFp32));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

}  // namespace
