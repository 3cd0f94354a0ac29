// ResizeBilinear (op 18) and ResizeNearestNeighbor (op 77) in fp32 through real lite models: the
// truncating output-size rule, then every output against double references of both interpolations
// (plain, align_corners and half-pixel bilinear; nearest up and down), over channel counts with padding
// lanes, batch changes and 1 and 4 threads, and against PyTorch's interpolate (tools/resize_golden) where
// its definitions are the engine's; then the refused parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/resize_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/golden_outputs.h"
#include "tests/support/log_capture.h"
#include "tests/inference/runtime/cpu/op/resize/resize_ops.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

using nolktest::ResizeOp;
using nolktest::kBilinear;
using nolktest::kNearest;

// One test case: `factors` holds the row and column factors in that order (the nearest reference
// reads `factors[0]` and `factors[1]`). `dims` and `out_dims` are written for batch 1, and
// `expectResize` swaps in its own batch count. `out_dims` is also the shape the checks expect the
// engine to plan.
struct ResizeCase {
  const char* name;
  ResizeOp op;
  std::vector<float> factors;
  bool align_corners;
  bool half_pixel;
  std::vector<int> dims, out_dims;  // batch 1
};

// Builds a one-layer model with the case's op code and output shape. Bilinear takes both flags;
// nearest is given only `align_corners` and the factors.
ClassicModel resizeModel(const ResizeCase& s) {
  ClassicLayer op;
  op.name = "resize";
  op.op_type = static_cast<uint8_t>(s.op);
  op.outputs = {{s.out_dims.begin(), s.out_dims.end()}};
  // The lambda captures `s` by value, so the factors and flags it serialises stay valid after
  // `resizeModel` returns.
  op.param = [s](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    const auto factors = fbb.CreateVector(s.factors);
    if (s.op == kBilinear) {
      return nolkllm::lite::CreateResizeBilinearParam(fbb, factors, s.align_corners, s.half_pixel).Union();
    }
    return nolkllm::lite::CreateResizeNearestNeighborParam(fbb, factors, s.align_corners).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{s.dims.begin(), s.dims.end()}}, op);
  model.capacity_scale = 2;
  return model;
}

// Gives a deterministic pattern in quarter steps from -2.5 to 3.0, because the modulus 23 yields
// 0..22. For example, i = 0 with seed 1 gives 11 * 0.25 - 2.5 = 0.25.
std::vector<float> values(size_t n, int seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 37 + seed * 11) % 23) * 0.25f - 2.5f;
  return v;
}

// Bilinear references are sized from `out_dims` rows and columns, while nearest references take
// the factors themselves. `dims` carries the batch actually run.
std::vector<double> reference(const ResizeCase& s, const std::vector<float>& in, const std::vector<int>& dims) {
  if (s.op == kBilinear) {
    return nolkref::resizeBilinear(in, dims, s.out_dims[2], s.out_dims[3], s.align_corners, s.half_pixel);
  }
  return nolkref::resizeNearest(in, dims, s.out_dims[2], s.out_dims[3], s.factors[0], s.factors[1]);
}

// Runs the model over batches 1, 2, 1 and compares every output value with the reference, and the
// batch-1 outputs with `torch` when given.
void expectResize(const ResizeCase& s, int threads, const std::vector<double>* torch = nullptr) {
  SCOPED_TRACE(testing::Message() << s.name << ", threads " << threads);
  ClassicOpHarness h(resizeModel(s), {threads});
  ASSERT_EQ(h.status(), 0);
  // Going 1, 2, 1 covers a batch growth and then a shrink back on the same harness.
  for (int n : {1, 2, 1}) {
    const std::vector<int> dims = {n, s.dims[1], s.dims[2], s.dims[3]};
    const std::vector<int> out_dims = {n, s.out_dims[1], s.out_dims[2], s.out_dims[3]};
    // Seeding with `n` makes the batch-2 input differ from the batch-1 input.
    const std::vector<float> in = values(static_cast<size_t>(n) * dims[1] * dims[2] * dims[3], n);
    // NC4HW4 blocks of 4 channels, with the padding lanes filled with -999. Channel counts of 3 or
    // 5 leave such lanes, and any that are read would pull outputs far from the reference.
    ASSERT_TRUE(h.setInput("data", dims, nolktest::toBlocked(in, dims, 4, -999.0f)));
    ASSERT_TRUE(h.forward());
    ASSERT_EQ(h.feature("resize")->dims_, out_dims);
    // `fromBlocked` drops the padding lanes, so `got` lines up index for index with the plain
    // reference.
    const std::vector<float> got = nolktest::fromBlocked(h.output<float>("resize"), out_dims, 4);
    const std::vector<double> want = reference(s, in, dims);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << "output " << i;
    // The PyTorch goldens are single images, so only the batch-1 runs are compared against them.
    if (torch != nullptr && n == 1) {
      ASSERT_EQ(got.size(), torch->size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], (*torch)[i], 1e-5) << "PyTorch, output " << i;
    }
    EXPECT_TRUE(h.guardIntact("resize"));
  }
}

// Saves and restores the global log level, so the level 4 set by `RefusedParameters` does not
// carry over into other tests.
class ResizeCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Output extents are float(extent) * factor truncated: 3.5 -> 3, 4.5 -> 4, 1.5 * 3 -> 4, 0.1 * 5 -> 0.
TEST_F(ResizeCPU, OutputSizeTruncates) {
  // Traces of the truncation: 7 * 0.5 = 3.5 gives 3, 9 * 0.5 = 4.5 gives 4, 3 * 1.5 = 4.5 gives 4,
  // and 5 * 0.1 = 0.5 gives 0 rows.
  const ResizeCase cases[] = {
      {"x2", kBilinear, {2.0f, 2.0f}, false, false, {1, 3, 7, 9}, {1, 3, 14, 18}},
      {"x0.5", kNearest, {0.5f, 0.5f}, false, false, {1, 3, 7, 9}, {1, 3, 3, 4}},
      {"x1.5 on 3 rows", kBilinear, {1.5f, 1.0f}, false, false, {1, 3, 3, 2}, {1, 3, 4, 2}},
      {"x0.1 on 5 rows", kNearest, {0.1f, 1.0f}, false, false, {1, 3, 5, 2}, {1, 3, 0, 2}},
  };
  for (const ResizeCase& s : cases) {
    SCOPED_TRACE(s.name);
    ResizeCase planned = s;
    // A deliberately wrong declared output shape, so the check on the next lines can only pass if
    // the engine plans the shape from the factors.
    planned.out_dims = {1, 3, 1, 1};  // the shape comes from the rule, not from the model
    ClassicOpHarness h(resizeModel(planned));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(h.feature("resize")->dims_, s.out_dims);
    // A forward must still succeed when the planned output has zero rows.
    ASSERT_TRUE(h.forward());
  }
}

TEST_F(ResizeCPU, BilinearMatchesTheReference) {
  // Channel counts of 5 and 3 leave padding lanes in the last block, and both flags are covered
  // alone and together.
  const ResizeCase cases[] = {
      {"2x2 to 4x4", kBilinear, {2.0f, 2.0f}, false, false, {1, 5, 2, 2}, {1, 5, 4, 4}},
      {"align_corners 2x2 to 3x3", kBilinear, {1.5f, 1.5f}, true, false, {1, 3, 2, 2}, {1, 3, 3, 3}},
      {"align_corners 5x3 x1.5, x3", kBilinear, {1.5f, 3.0f}, true, false, {1, 5, 5, 3}, {1, 5, 7, 9}},
      {"half pixel 3x5 x2", kBilinear, {2.0f, 2.0f}, false, true, {1, 4, 3, 5}, {1, 4, 6, 10}},
      {"half pixel down 7x9 x0.5", kBilinear, {0.5f, 0.5f}, false, true, {1, 5, 7, 9}, {1, 5, 3, 4}},
      {"both flags 4x3 x1.5", kBilinear, {1.5f, 1.5f}, true, true, {1, 3, 4, 3}, {1, 3, 6, 4}},
  };
  for (const ResizeCase& s : cases) {
    for (int threads : {1, 4}) expectResize(s, threads);
  }
}

TEST_F(ResizeCPU, NearestMatchesTheReference) {
  // Covers upscaling, downscaling, a fractional 0.3 factor and mixed per-axis factors (rows x2,
  // columns x0.5).
  const ResizeCase cases[] = {
      {"x2 3x3", kNearest, {2.0f, 2.0f}, false, false, {1, 5, 3, 3}, {1, 5, 6, 6}},
      {"x0.5 4x4", kNearest, {0.5f, 0.5f}, false, false, {1, 3, 4, 4}, {1, 3, 2, 2}},
      {"x1.5 4x3", kNearest, {1.5f, 1.5f}, true, false, {1, 4, 4, 3}, {1, 4, 6, 4}},
      {"x0.3 10x7", kNearest, {0.3f, 0.3f}, false, false, {1, 3, 10, 7}, {1, 3, 3, 2}},
      {"rows x2, columns x0.5", kNearest, {2.0f, 0.5f}, false, false, {1, 3, 3, 6}, {1, 3, 6, 3}},
  };
  for (const ResizeCase& s : cases) {
    for (int threads : {1, 4}) expectResize(s, threads);
  }
}

// PyTorch's interpolate on the same input, at the engine's output size: bilinear align_corners=True is
// the align_corners flag, align_corners=False the half-pixel flag; nearest agrees for integer factors.
TEST_F(ResizeCPU, MatchesPyTorchInterpolateWhereTheDefinitionsCoincide) {
  const ResizeCase cases[] = {
      {"align_corners x2, x1.5", kBilinear, {2.0f, 1.5f}, true, false, {1, 1, 2, 3}, {1, 1, 4, 4}},
      {"align_corners to one row", kBilinear, {0.4f, 1.0f}, true, false, {1, 1, 3, 4}, {1, 1, 1, 4}},
      {"half pixel x2", kBilinear, {2.0f, 2.0f}, false, true, {1, 1, 3, 2}, {1, 1, 6, 4}},
      {"half pixel x1.5 truncated", kBilinear, {1.5f, 1.5f}, false, true, {1, 1, 3, 5}, {1, 1, 4, 7}},
      {"half pixel x0.5", kBilinear, {0.5f, 0.5f}, false, true, {1, 2, 4, 6}, {1, 2, 2, 3}},
      {"nearest x2, x3", kNearest, {2.0f, 3.0f}, false, false, {1, 1, 2, 2}, {1, 1, 4, 6}},
      {"nearest x2, x0.25", kNearest, {2.0f, 0.25f}, false, false, {1, 1, 2, 8}, {1, 1, 4, 2}},
  };
  const auto torch = nolktest::goldenOutputs("tests/inference/runtime/cpu/op/resize/data/resize_torch.json");
  for (const ResizeCase& s : cases) {
    SCOPED_TRACE(s.name);
    // The golden key's mode is 0 for bilinear with `align_corners`, 1 for half-pixel bilinear, and
    // 2 for nearest.
    const int mode = s.op == kNearest ? 2 : s.half_pixel ? 1 : 0;
    // The goldens are keyed by mode, channels, input height and width, and output height and
    // width.
    const auto golden = torch.find({mode, s.dims[1], s.dims[2], s.dims[3], s.out_dims[2], s.out_dims[3]});
    ASSERT_NE(golden, torch.end()) << "no PyTorch output";
    for (int threads : {1, 4}) expectResize(s, threads, &golden->second);
  }
}

// The listed examples in numbers: 2x2 to 4x4 samples (0.5, 0.5) at (1, 1), the mean of the four inputs,
// and repeats the edge; align_corners keeps the corners and puts the mean in the centre; half-pixel row 0
// takes input row 0 alone; nearest x0.5 keeps pixels (0, 0), (0, 2), (2, 0), (2, 2).
TEST_F(ResizeCPU, WorkedExamples) {
  const std::vector<float> square = {1, 2, 3, 4};
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void,
  // and this lambda returns the output.
  auto run = [](const ResizeCase& s, const std::vector<float>& in) {
    ClassicOpHarness h(resizeModel(s));
    EXPECT_EQ(h.status(), 0);
    EXPECT_TRUE(h.setInput("data", s.dims, nolktest::toBlocked(in, s.dims, 4)));
    EXPECT_TRUE(h.forward());
    return nolktest::fromBlocked(h.output<float>("resize"), s.out_dims, 4);
  };
  // For column sources 0, 0.5, 1 and 1.5 clamped, row 0 gives 1, 1.5, 2, 2. Output (1, 1) samples
  // (0.5, 0.5), giving (1 + 2 + 3 + 4) / 4 = 2.5.
  const std::vector<float> x2 = run({"", kBilinear, {2, 2}, false, false, {1, 1, 2, 2}, {1, 1, 4, 4}}, square);
  EXPECT_EQ(x2, std::vector<float>({1, 1.5f, 2, 2, 2, 2.5f, 3, 3, 3, 3.5f, 4, 4, 3, 3.5f, 4, 4}));
  // With `align_corners` from 2 to 3, the step is (2 - 1) / (3 - 1) = 0.5. The corners stay 1, 2,
  // 3, 4 and the centre is 2.5.
  const std::vector<float> ac = run({"", kBilinear, {1.5f, 1.5f}, true, false, {1, 1, 2, 2}, {1, 1, 3, 3}}, square);
  EXPECT_EQ(ac, std::vector<float>({1, 1.5f, 2, 2, 2.5f, 3, 3, 3.5f, 4}));
  // The half-pixel source for row 0 is (0 + 0.5) / 2 - 0.5 = -0.25, clamped to 0. Columns -0.25,
  // 0.25, 0.75 and 1.25 then give 1, 1.25, 1.75 and 2 once clamped.
  const std::vector<float> hp = run({"", kBilinear, {2, 2}, false, true, {1, 1, 2, 2}, {1, 1, 4, 4}}, square);
  EXPECT_EQ(std::vector<float>(hp.begin(), hp.begin() + 4), std::vector<float>({1, 1.25f, 1.75f, 2}));
  std::vector<float> grid(16);
  for (int i = 0; i < 16; ++i) grid[i] = static_cast<float>(i);
  // The 4x4 grid holds its own flat index, so the picked pixels (0, 0), (0, 2), (2, 0) and (2, 2)
  // read back as 0, 2, 8 and 10.
  EXPECT_EQ(run({"", kNearest, {0.5f, 0.5f}, false, false, {1, 1, 4, 4}, {1, 1, 2, 2}}, grid),
            std::vector<float>({0, 2, 8, 10}));
}

TEST_F(ResizeCPU, RefusedParameters) {
  *nolkllm::getLogLevel() = 4;
  struct Refusal {
    const char* name;
    ResizeCase resize;
    const char* message;
  };
  // The last case asks for 2 rows times 2e9, which exceeds the range of int.
  const Refusal cases[] = {
      {"one factor", {"", kBilinear, {2.0f}, false, false, {1, 3, 2, 2}, {1, 3, 4, 4}},
       "ResizeBilinearCPU: invalid parameters, scale_factor needs two positive entries, got 1."},
      {"negative factor", {"", kNearest, {2.0f, -1.0f}, false, false, {1, 3, 2, 2}, {1, 3, 4, 4}},
       "ResizeNearestNeighborCPU: invalid parameters"},
      {"NaN factor", {"", kNearest, {NAN, 1.0f}, false, false, {1, 3, 2, 2}, {1, 3, 4, 4}},
       "ResizeNearestNeighborCPU: invalid parameters"},
      {"product past int", {"", kBilinear, {2e9f, 1.0f}, false, false, {1, 3, 2, 2}, {1, 3, 4, 4}},
       "ResizeBilinearCPU: input 2 x 2 scaled by"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture starts before the harness is built, because these refusals are logged while the
    // model is created.
    nolktest::LogCapture log;
    ClassicOpHarness h(resizeModel(c.resize));
    // Each case is refused at creation with status 301, and exactly one message is logged.
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
  // A layout other than NC4HW4 fails instead of reading the data wrongly.
  ClassicModel nchw = resizeModel({"", kBilinear, {2.0f, 2.0f}, false, false, {1, 3, 2, 2}, {1, 3, 4, 4}});
  // Format 0 still creates with status 0; the refusal comes only at forward time.
  nchw.data_format = 0;
  ClassicOpHarness h(std::move(nchw));
  ASSERT_EQ(h.status(), 0);
  // The capture starts after creation, so it counts only the message from the forward.
  nolktest::LogCapture log;
  EXPECT_FALSE(h.forward());
  EXPECT_EQ(log.count("ResizeBilinearCPUFP32: data format 0 is not supported, only NC4HW4 (1)."), 1) << log.dump();
}

}  // namespace
