// 8-bit Pooling (op 7), int8 and uint8 leaves: max and average on NC8HW8 and NCHW data against an
// integer model of the clipped windows (pads, strides, windows in the padding, windows above 256 taps,
// channels not a multiple of 8, batch 2 -> 1, 1 and 4 threads), the average's rounding table, and the
// byte extents the forward insists on.
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "base/log/nolk_log.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

struct Pool8bitCase {
  int c, h, w;
  int kh, kw, sh, sw;
  std::vector<uint8_t> pads;  // top, right, bottom, left
};

// Tensorflow SAME keeps the pads as given and makes the output ceil(in / stride) on each axis.
std::vector<int> outputDims(const Pool8bitCase& p, int n) {
  return {n, p.c, (p.h + p.sh - 1) / p.sh, (p.w + p.sw - 1) / p.sw};
}

template <class T>
ClassicModel poolModel(const Pool8bitCase& p, int pooling_type, bool blocked) {
  ClassicLayer op;
  op.name = "pool";
  op.op_type = 7;
  op.outputs = {outputDims(p, 2)};
  op.param = [p, pooling_type](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(p.sh), static_cast<uint8_t>(p.sw)};
    const std::vector<uint8_t> kernel = {1, 1, static_cast<uint8_t>(p.kh), static_cast<uint8_t>(p.kw)};
    return nolkllm::lite::CreatePoolingParam(fbb, fbb.CreateVector(p.pads), fbb.CreateVector(strides),
                                             fbb.CreateVector(kernel), 0, 0, static_cast<uint8_t>(pooling_type))
        .Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{2, p.c, p.h, p.w}}, op);
  model.framework = "tensorflow";
  model.quantised(std::is_signed<T>::value ? 1 : 5, 0.05f, std::is_signed<T>::value ? -7 : 131);
  if (!blocked) model.data_format = 0;
  return model;
}

// The model: each output pixel over the taps of its window inside the input; the maximum starts at the
// type's lowest code, the average is floor((sum + floor(count / 2)) / count) and 0 without taps.
template <class T>
std::vector<T> modelPool(const std::vector<T>& in, const std::vector<int>& d, const Pool8bitCase& p,
                         const std::vector<int>& od, bool average) {
  constexpr int64_t lowest = std::is_signed<T>::value ? -128 : 0;
  std::vector<T> out;
  for (int n = 0; n < d[0]; ++n) {
    for (int c = 0; c < d[1]; ++c) {
      const T* plane = in.data() + (static_cast<size_t>(n) * d[1] + c) * d[2] * d[3];
      for (int oy = 0; oy < od[2]; ++oy) {
        for (int ox = 0; ox < od[3]; ++ox) {
          int64_t sum = 0, count = 0, m = lowest;
          for (int ky = 0; ky < p.kh; ++ky) {
            for (int kx = 0; kx < p.kw; ++kx) {
              const int y = oy * p.sh - p.pads[0] + ky, x = ox * p.sw - p.pads[3] + kx;
              if (y < 0 || y >= d[2] || x < 0 || x >= d[3]) continue;
              sum += plane[y * d[3] + x];
              m = std::max<int64_t>(m, plane[y * d[3] + x]);
              ++count;
            }
          }
          int64_t q = m;
          if (average) {
            const int64_t num = sum + count / 2;
            q = count == 0 ? 0 : (num >= 0 ? num / count : -((-num + count - 1) / count));
          }
          out.push_back(static_cast<T>(q));
        }
      }
    }
  }
  return out;
}

// Channel c % 3 == 0 holds scattered codes, 1 codes near the top of the range and 2 near the bottom,
// so long windows reach sums a 16-bit lane cannot hold.
template <class T>
std::vector<T> poolInput(const std::vector<int>& d, int seed) {
  constexpr int lowest = std::is_signed<T>::value ? -128 : 0;
  std::vector<T> in(static_cast<size_t>(d[0]) * d[1] * d[2] * d[3]);
  const size_t plane = static_cast<size_t>(d[2]) * d[3];
  for (size_t i = 0; i < in.size(); ++i) {
    const int spread = static_cast<int>(((i * 2654435761u + static_cast<size_t>(seed) * 97) >> 7) % 256);
    const int channel = static_cast<int>(i / plane) % d[1] % 3;
    in[i] = static_cast<T>(lowest + (channel == 0 ? spread : channel == 1 ? 255 - spread % 3 : spread % 3));
  }
  return in;
}

template <class T>
std::vector<T> runPool(ClassicOpHarness& h, const std::vector<int>& dims, const std::vector<T>& in, bool blocked) {
  EXPECT_TRUE(h.setInput("data", dims, blocked ? nolktest::toBlocked(in, dims, 8) : in));
  EXPECT_TRUE(h.forward());
  const nolkllm::FeatureMap* out = h.feature("pool");
  const std::vector<T> raw = h.output<T>("pool");
  return blocked ? nolktest::fromBlocked(raw, out->dims_, 8) : raw;
}

template <class T>
void expectEveryCaseMatchesTheModel() {
  const Pool8bitCase cases[] = {
      {5, 6, 8, 2, 2, 2, 2, {0, 0, 0, 0}},     // every pixel interior
      {13, 5, 7, 3, 3, 1, 1, {1, 1, 1, 1}},    // corners of 4 taps, edges of 6
      {8, 7, 6, 3, 3, 2, 2, {2, 0, 1, 1}},     // uneven pads
      {3, 9, 4, 3, 1, 2, 1, {1, 0, 1, 0}},     // 3 x 1 window, strides 2 x 1
      {4, 5, 5, 2, 2, 1, 1, {2, 0, 0, 2}},     // top-left window wholly in the padding
      {9, 16, 16, 16, 16, 16, 16, {0, 0, 0, 0}},  // global, 256 taps
      {3, 17, 17, 17, 17, 17, 17, {0, 0, 0, 0}},  // global, 289 taps
      {3, 20, 20, 18, 15, 1, 1, {2, 1, 2, 1}},    // 270-tap interior, clipped border windows either side of 256
  };
  for (const Pool8bitCase& p : cases) {
    for (int type : {0, 1, 2}) {
      for (bool blocked : {true, false}) {
        for (int threads : {1, 4}) {
          ClassicOpHarness h(poolModel<T>(p, type, blocked), {threads});
          ASSERT_EQ(h.status(), 0);
          for (int n : {2, 1}) {
            SCOPED_TRACE(testing::Message() << "C " << p.c << ", " << p.h << "x" << p.w << ", window " << p.kh << "x"
                                            << p.kw << ", type " << type << (blocked ? ", NC8HW8" : ", NCHW")
                                            << ", threads " << threads << ", batch " << n);
            const std::vector<int> dims = {n, p.c, p.h, p.w};
            const std::vector<T> in = poolInput<T>(dims, n + type);
            const std::vector<T> got = runPool(h, dims, in, blocked);
            EXPECT_EQ(h.feature("pool")->dims_, outputDims(p, n));
            EXPECT_EQ(got, modelPool(in, dims, p, outputDims(p, n), type == 0));
            EXPECT_TRUE(h.guardIntact("pool"));
          }
        }
      }
    }
  }
}

TEST(Pooling8Bit, Int8MatchesTheModel) { expectEveryCaseMatchesTheModel<int8_t>(); }
TEST(Pooling8Bit, UInt8MatchesTheModel) { expectEveryCaseMatchesTheModel<uint8_t>(); }

// The average rounds halves up, also below zero, and stays exact at the ends of the range whatever
// the window's size.
TEST(Pooling8Bit, AverageRounding) {
  struct Row {
    bool is_signed;
    std::vector<int> taps;
    int want;
  };
  auto repeat = [](int v, int n) { return std::vector<int>(static_cast<size_t>(n), v); };
  const Row rows[] = {
      {true, {-1, -1, -1, -1}, -1}, {true, {-1, -2}, -1},      {true, {1, 2}, 2},     {true, {-2, -3}, -2},
      {true, {-1, -2, -2}, -2},     {true, repeat(-128, 4), -128}, {true, repeat(-128, 255), -128},
      {true, repeat(127, 255), 127}, {false, {0, 1}, 1},        {false, {0, 0, 1}, 0}, {false, repeat(255, 7), 255},
      {false, repeat(255, 255), 255},
  };
  for (const Row& r : rows) {
    const int n = static_cast<int>(r.taps.size());
    SCOPED_TRACE(testing::Message() << (r.is_signed ? "int8" : "uint8") << ", " << n << " taps from " << r.taps[0]);
    for (bool blocked : {true, false}) {
      const Pool8bitCase p{1, 1, n, 1, n, 1, n, {0, 0, 0, 0}};
      if (r.is_signed) {
        ClassicOpHarness h(poolModel<int8_t>(p, 0, blocked));
        ASSERT_EQ(h.status(), 0);
        EXPECT_EQ(runPool(h, {1, 1, 1, n}, std::vector<int8_t>(r.taps.begin(), r.taps.end()), blocked),
                  std::vector<int8_t>{static_cast<int8_t>(r.want)});
      } else {
        ClassicOpHarness h(poolModel<uint8_t>(p, 0, blocked));
        ASSERT_EQ(h.status(), 0);
        EXPECT_EQ(runPool(h, {1, 1, 1, n}, std::vector<uint8_t>(r.taps.begin(), r.taps.end()), blocked),
                  std::vector<uint8_t>{static_cast<uint8_t>(r.want)});
      }
    }
  }
}

// A forward whose input or output shape outgrew its memory fails with -1 and the sizes, reading and
// writing nothing; an NC4HW4 net fails with -2 and the layout.
class Pooling8BitLogged : public ::testing::Test {
 protected:
  void SetUp() override { *nolkllm::getLogLevel() = 4; }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = *nolkllm::getLogLevel();
};

TEST_F(Pooling8BitLogged, RefusesBuffersSmallerThanTheShapesAndOtherLayouts) {
  const Pool8bitCase p{3, 4, 4, 2, 2, 2, 2, {0, 0, 0, 0}};
  for (const char* grown : {"data", "pool"}) {
    for (bool blocked : {true, false}) {
      SCOPED_TRACE(testing::Message() << grown << (blocked ? ", NC8HW8" : ", NCHW"));
      ClassicOpHarness h(poolModel<uint8_t>(p, 0, blocked));
      ASSERT_EQ(h.status(), 0);
      ASSERT_EQ(runPool(h, {1, 3, 4, 4}, std::vector<uint8_t>(48, 9), blocked).size(), 12u);
      std::vector<int>& dims = h.feature(grown)->dims_;
      dims[2] *= 16;
      nolktest::LogCapture log;
      EXPECT_EQ(h.op("pool")->forward(), -1);
      EXPECT_EQ(log.count("needed."), 1) << log.dump();
    }
  }
  ClassicModel model = poolModel<int8_t>(p, 1, true);
  model.data_format = 2;
  ClassicOpHarness h(std::move(model));
  ASSERT_EQ(h.status(), 0);
  nolktest::LogCapture log;
  EXPECT_EQ(h.op("pool")->forward(), -2);
  EXPECT_EQ(log.count("PoolingCPUINT8: data format 1 is not supported."), 1) << log.dump();
}

}  // namespace
