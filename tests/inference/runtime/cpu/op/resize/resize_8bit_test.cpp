// int8 and uint8 ResizeBilinear (op 18) and ResizeNearestNeighbor (op 77) through the classic operator
// harness: the worked byte examples, every output against the float models of both bilinear forms and
// the nearest rule (NCHW and NC8HW8, padding lanes, batch changes, 1 and 4 threads), and the int8
// bilinear NC8HW8 refusal.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/quant_data_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"
#include "tests/inference/runtime/cpu/op/resize/resize_ops.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

using nolktest::ResizeOp;
using nolktest::kBilinear;
using nolktest::kNearest;

// The two shapes are at batch 1. expectResize checks the net's output dims against out_dims, so
// out_dims must agree with what the op derives from the factors.
struct Resize8Case {
  ResizeOp op;
  std::vector<float> factors;
  bool align_corners;
  std::vector<int> dims, out_dims;  // batch 1
};

// The param writer picks the bilinear or nearest parameter table from s.op. The quantisation
// arguments differ only by signedness (zero point 0 for int8, 128 for uint8). Leaving data_format
// unset keeps the blocked layout, and 0 selects NCHW.
template <class T>
ClassicModel resize8Model(const Resize8Case& s, bool blocked) {
  ClassicLayer op;
  op.name = "resize";
  op.op_type = static_cast<uint8_t>(s.op);
  op.outputs = {{s.out_dims.begin(), s.out_dims.end()}};
  // The lambda captures s by value, because the writer runs after this function has returned the
  // model.
  op.param = [s](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    const auto factors = fbb.CreateVector(s.factors);
    if (s.op == kBilinear) return nolkllm::lite::CreateResizeBilinearParam(fbb, factors, s.align_corners).Union();
    return nolkllm::lite::CreateResizeNearestNeighborParam(fbb, factors, s.align_corners).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{s.dims.begin(), s.dims.end()}}, op);
  model.quantised(std::is_signed<T>::value ? 1 : 5, 0.5f, std::is_signed<T>::value ? 0 : 128);
  if (!blocked) model.data_format = 0;
  model.capacity_scale = 2;  // room for batch 2
  return model;
}

// Builds a fresh batch-1 harness for each call and returns the output in NCHW order, converting to
// and from 8-channel blocks when blocked. It uses EXPECT rather than ASSERT because gtest's ASSERT
// macros can only return from void functions.
template <class T>
std::vector<T> runOnce(const Resize8Case& s, bool blocked, const std::vector<T>& in) {
  ClassicOpHarness h(resize8Model<T>(s, blocked));
  EXPECT_EQ(h.status(), 0);
  EXPECT_TRUE(h.setInput("data", s.dims, blocked ? nolktest::toBlocked(in, s.dims, 8) : in));
  EXPECT_TRUE(h.forward());
  const std::vector<T> out = h.output<T>("resize");
  return blocked ? nolktest::fromBlocked(out, s.out_dims, 8) : out;
}

// Saves the log level and restores it after each test, so the level of 4 set in
// Int8BilinearOnNc8hw8Fails does not reach later tests.
class ResizeEightBit : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// One row resized across: bilinear [0, 255] to 4 columns (the last two clamp to column 1) and with
// align_corners; int8 [-128, 127] to 3 with align_corners (-0.5 truncates to 0) and [-1, -2] to 4;
// nearest 2 -> 4 and 3 -> 2 (sw = 1.5); Ho = 1 with align_corners reads row 0.
TEST_F(ResizeEightBit, WorkedBytes) {
  const Resize8Case row2to4 = {kBilinear, {1.0f, 2.0f}, false, {1, 1, 1, 2}, {1, 1, 1, 4}};
  const Resize8Case row2to4_ac = {kBilinear, {1.0f, 2.0f}, true, {1, 1, 1, 2}, {1, 1, 1, 4}};
  const Resize8Case row2to3_ac = {kBilinear, {1.0f, 1.5f}, true, {1, 1, 1, 2}, {1, 1, 1, 3}};
  const Resize8Case near2to4 = {kNearest, {1.0f, 2.0f}, false, {1, 1, 1, 2}, {1, 1, 1, 4}};
  // A factor of 0.7 on 3 columns gives 2 outputs with a source step of 1.5. Output 1 reads column
  // floor(1.5) = 1, which holds 20.
  const Resize8Case near3to2 = {kNearest, {1.0f, 0.7f}, false, {1, 1, 1, 3}, {1, 1, 1, 2}};
  const Resize8Case rows3to1_ac = {kBilinear, {0.4f, 1.0f}, true, {1, 1, 3, 1}, {1, 1, 1, 1}};
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "NC8HW8" : "NCHW");
    EXPECT_EQ(runOnce<uint8_t>(row2to4, blocked, {0, 255}), std::vector<uint8_t>({0, 127, 255, 255}));
    // With align_corners the source step is (2 - 1) / (4 - 1) = 1/3, so the outputs are 255 * x /
    // 3 for x = 0..3, giving 0, 85, 170, 255.
    EXPECT_EQ(runOnce<uint8_t>(row2to4_ac, blocked, {0, 255}), std::vector<uint8_t>({0, 85, 170, 255}));
    EXPECT_EQ(runOnce<uint8_t>(rows3to1_ac, blocked, {5, 6, 7}), std::vector<uint8_t>({5}));
    EXPECT_EQ(runOnce<uint8_t>(near2to4, blocked, {10, 20}), std::vector<uint8_t>({10, 10, 20, 20}));
    EXPECT_EQ(runOnce<int8_t>(near2to4, blocked, {-10, 20}), std::vector<int8_t>({-10, -10, 20, 20}));
    EXPECT_EQ(runOnce<uint8_t>(near3to2, blocked, {10, 20, 30}), std::vector<uint8_t>({10, 20}));
    EXPECT_EQ(runOnce<int8_t>(near3to2, blocked, {-10, 20, 30}), std::vector<int8_t>({-10, 20}));
  }
  // The int8 bilinear rows run on NCHW only, since that op refuses NC8HW8 (see the last test).
  EXPECT_EQ(runOnce<int8_t>(row2to3_ac, false, {-128, 127}), std::vector<int8_t>({-128, 0, 127}));
  EXPECT_EQ(runOnce<int8_t>(row2to4, false, {-1, -2}), std::vector<int8_t>({-1, -1, -2, -2}));
}

// Widens the codes to int64 and picks the float model. Nearest has one model for both layouts, but
// bilinear has two: a blocked form, reached only by uint8, and an NCHW form told the signedness.
template <class T>
std::vector<int64_t> reference(const Resize8Case& s, bool blocked, const std::vector<T>& in,
                               const std::vector<int>& dims) {
  const std::vector<int64_t> codes(in.begin(), in.end());
  const int Ho = s.out_dims[2], Wo = s.out_dims[3];
  if (s.op == kNearest) return nolkref::resizeNearest8(codes, dims, Ho, Wo);
  if (blocked) return nolkref::resizeBilinearBlockedUInt8(codes, dims, Ho, Wo, s.align_corners);
  return nolkref::resizeBilinearNchw8(codes, dims, Ho, Wo, s.align_corners, std::is_signed<T>::value);
}

// Builds one harness per thread count and runs batch 1, 2, 1 on it, so the net is resized up and
// back down between forwards. Blocked inputs fill their padding lanes with 7. Every output is
// compared after conversion back to NCHW, and guardIntact must hold after each run.
template <class T>
void expectResize(const Resize8Case& s, bool blocked) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << (std::is_signed<T>::value ? "int8" : "uint8") << (s.op == kBilinear ? " bilinear" : " nearest")
                                    << (blocked ? " NC8HW8" : " NCHW") << (s.align_corners ? " align_corners" : "")
                                    << ", " << testing::PrintToString(s.dims) << " -> "
                                    << testing::PrintToString(s.out_dims) << ", threads " << threads);
    ClassicOpHarness h(resize8Model<T>(s, blocked), {threads});
    ASSERT_EQ(h.status(), 0);
    for (int n : {1, 2, 1}) {
      const std::vector<int> dims = {n, s.dims[1], s.dims[2], s.dims[3]};
      const std::vector<int> out_dims = {n, s.out_dims[1], s.out_dims[2], s.out_dims[3]};
      std::vector<T> in(static_cast<size_t>(n) * dims[1] * dims[2] * dims[3]);
      // Wraps through uint8_t first, so i * 97 + n * 31 becomes a byte pattern that reaches both
      // halves of the int8 range.
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<T>(static_cast<uint8_t>(i * 97 + n * 31));
      ASSERT_TRUE(h.setInput("data", dims, blocked ? nolktest::toBlocked(in, dims, 8, T(7)) : in));
      ASSERT_TRUE(h.forward());
      ASSERT_EQ(h.feature("resize")->dims_, out_dims);
      const std::vector<T> raw = h.output<T>("resize");
      const std::vector<T> got = blocked ? nolktest::fromBlocked(raw, out_dims, 8) : raw;
      const std::vector<int64_t> want = reference(s, blocked, in, dims);
      ASSERT_EQ(got.size(), want.size());
      // Stops at the first differing output, so a broken kernel reports one index.
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(int64_t{got[i]}, want[i]) << "output " << i;
      EXPECT_TRUE(h.guardIntact("resize"));
    }
  }
}

// Up, down and mixed factors, with and without align_corners, 5 and 11 channels (padding lanes).
TEST_F(ResizeEightBit, MatchesTheModels) {
  // 5 and 11 channels are not multiples of 8, so the NC8HW8 runs carry padding lanes in their last
  // block.
  const Resize8Case cases[] = {
      {kBilinear, {2.0f, 2.0f}, false, {1, 5, 3, 3}, {1, 5, 6, 6}},
      {kBilinear, {1.5f, 3.0f}, true, {1, 11, 5, 3}, {1, 11, 7, 9}},
      {kBilinear, {0.5f, 0.7f}, false, {1, 5, 7, 9}, {1, 5, 3, 6}},
      {kNearest, {2.0f, 0.5f}, false, {1, 5, 3, 6}, {1, 5, 6, 3}},
      {kNearest, {1.5f, 0.3f}, true, {1, 11, 4, 10}, {1, 11, 6, 3}},
  };
  for (const Resize8Case& s : cases) {
    for (bool blocked : {false, true}) {
      expectResize<uint8_t>(s, blocked);
      // Skips int8 bilinear on NC8HW8, which is refused.
      if (s.op == kNearest || !blocked) expectResize<int8_t>(s, blocked);
    }
  }
}

// int8 bilinear has no NC8HW8 form: the message, a failed forward and an untouched output.
TEST_F(ResizeEightBit, Int8BilinearOnNc8hw8Fails) {
  *nolkllm::getLogLevel() = 4;
  // Eight channels fill exactly one block, so the refusal does not depend on padding lanes.
  ClassicOpHarness h(resize8Model<int8_t>({kBilinear, {2.0f, 2.0f}, false, {1, 8, 2, 2}, {1, 8, 4, 4}}, true));
  ASSERT_EQ(h.status(), 0);
  nolktest::LogCapture log;
  EXPECT_FALSE(h.forward());
  EXPECT_EQ(log.count("File: inference/runtime/cpu/arm/int8/resize_cpu_int8, Func: forward() --- received unsupported "
                      "data format in op ResizeBilinear"),
            1)
      << log.dump();
  // Reads the bytes as uint8_t whatever the element type. Each must still be the harness sentinel,
  // showing the failed forward wrote nothing.
  for (uint8_t v : h.output<uint8_t>("resize")) ASSERT_EQ(v, ClassicOpHarness::kSentinel);
}

}  // namespace
