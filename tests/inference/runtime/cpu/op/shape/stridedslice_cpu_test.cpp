// StridedSlice (op 35): slices of every axis, channel slices across blocks, the whole-axis rules for
// ends and negative indices, in every element type against the reference; bad extents are refused.
#include "reference/shape_reference.h"
#include "shape_test_kit.h"
#include "tests/support/log_capture.h"

namespace {

using namespace shapetest;

ClassicLayer sliceLayer(const std::vector<int32_t>& b, const std::vector<int32_t>& e, const std::vector<uint8_t>& s,
                        const std::vector<int32_t>& out_dims) {
  ClassicLayer op;
  op.name = "ss";
  op.op_type = 35;
  op.outputs = {out_dims};
  op.param = [b, e, s](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateStridedSliceParam(fbb, fbb.CreateVector(b), fbb.CreateVector(e), fbb.CreateVector(s))
        .Union();
  };
  return op;
}

TEST(StridedSliceCPU, SlicesMatchTheReference) {
  struct Case {
    const char* name;
    std::vector<int> in;
    std::vector<int32_t> b, e;
    std::vector<uint8_t> s;
    std::vector<int> out;
  };
  // An end of 0 runs to the end of its axis: H 6 from 2 gives 4 rows, and W 5 from 1 with step 2
  // gives columns 1 and 3. An end of 99 clamps to H 10, and step 3 gives rows 0, 3, 6 and 9. The
  // batch slice keeps images 1 and 2 and channels 1 and 4.
  const Case cases[] = {
      {"whole tensor", {1, 5, 3, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 5, 3, 4}},
      {"listed example", {1, 8, 10, 12}, {0, 2, 0, 0}, {0, 10, 12, 4}, {1, 3, 5, 1}, {1, 4, 3, 3}},
      {"channels 3, 5, 7 of 9", {1, 9, 2, 2}, {0, 0, 0, 3}, {0, 0, 0, 8}, {1, 1, 1, 2}, {1, 3, 2, 2}},
      {"end 0 runs to the end", {1, 3, 6, 5}, {0, 2, 1, 0}, {0, 0, 0, 0}, {1, 1, 2, 1}, {1, 3, 4, 2}},
      {"end past the extent", {1, 4, 10, 3}, {0, 0, 0, 0}, {0, 99, 0, 0}, {1, 3, 1, 1}, {1, 4, 4, 3}},
      {"negative start and end keep the axis", {1, 6, 3, 4}, {0, -2, 0, -1}, {0, -1, -3, 0}, {1, 1, 1, 1},
       {1, 6, 3, 4}},
      {"batch slice", {3, 5, 2, 2}, {1, 0, 0, 1}, {3, 0, 0, 5}, {1, 1, 1, 3}, {2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    for (const ElementType& type : allTypes()) {
      forType(type, [&](auto tag) {
        using T = decltype(tag);
        SCOPED_TRACE(c.name);
        const std::vector<T> in = naturalValues<T>(static_cast<size_t>(c.in[0]) * c.in[1] * c.in[2] * c.in[3]);
        std::vector<int> od;
        const std::vector<T> want = nolkref::stridedSliceReference(in, c.in, c.b, c.e,
                                                                   {c.s[0], c.s[1], c.s[2], c.s[3]}, &od);
        // Checks each table row's output dims against the reference before the op runs.
        ASSERT_EQ(od, c.out);
        // Four threads are used only for the batch-slice case, whose three input images give two
        // output images.
        ClassicOpHarness h(shapeModel(sliceLayer(c.b, c.e, c.s, c.out), c.in, type), {c.in[0] == 3 ? 4 : 1});
        expectOutput(h, "ss", c.in, in, c.out, want);
      });
    }
  }
}

TEST(StridedSliceCPU, BadExtentsAreRefused) {
  struct Case {
    std::vector<int32_t> b, e;
    std::vector<uint8_t> s;
    const char* message;
  };
  // Resize refusals carry resize() as the function; the three-entry start list fails earlier, in
  // the constructor.
  const char* prefix = "File: inference/runtime/cpu/op/stridedslice_cpu.cpp, Func: ";
  // On input [1, 4, 5, 6], entry 1 is H (extent 5), entry 2 is W (6) and entry 3 is C (4). The -1
  // start with end 3 is refused here, while the -2 start with -1 end in the matching test is
  // accepted.
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 1, 1}, "resize() --- StridedSliceCPU stride 0 of entry 1 is below 1."},
      {{0, 0, 7, 0}, {0, 0, 9, 0}, {1, 1, 1, 1},
       "resize() --- StridedSliceCPU start 7 of entry 2 is outside its axis of extent 6."},
      {{0, -1, 0, 0}, {0, 3, 0, 0}, {1, 1, 1, 1},
       "resize() --- StridedSliceCPU start -1 of entry 1 is outside its axis of extent 5."},
      {{0, 0, 0, 2}, {0, 0, 0, 2}, {1, 1, 1, 1},
       "resize() --- StridedSliceCPU start 2, end 2 of entry 3 give an empty extent."},
      {{0, 3, 0, 0}, {0, -1, 0, 0}, {1, 1, 1, 1},
       "resize() --- StridedSliceCPU start 3, end -1 of entry 1 give an empty extent."},
      {{0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1},
       "StridedSliceCPU() --- StridedSliceCPU: invalid parameters: start_idx, end_idx and stride need 4 entries, "
       "got 3, 4, 4."},
  };
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    ClassicOpHarness h(shapeModel(sliceLayer(c.b, c.e, c.s, {1, 4, 5, 6}), {1, 4, 5, 6}, kFp32));
    // Every refusal, whether from the constructor or from resize, shows as build status 301.
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(std::string(prefix) + c.message), 1) << log.dump();
  }
}

}  // namespace
