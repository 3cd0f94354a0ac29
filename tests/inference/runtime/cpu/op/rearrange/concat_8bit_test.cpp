// int8 and uint8 Concat (op 12) through the classic operator harness: NC8HW8 channels on the aligned
// (whole blocks) and unaligned (lane by lane) paths, each input copied or rescaled to the output's
// quantisation, against the float rescaling model; the worked rounding and activation examples; uint8
// NCHW channels and rows; and the layouts and axes that fail.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/quant_data_reference.h"
#include "reference/rearrange_reference.h"
#include "rearrange_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

struct Quant {
  float scale;
  int zero_point;
};

// Inputs data0, data1, ... of quantisation `in_quants` feeding a Concat whose output has `out_quant`.
template <class T>
ClassicModel concat8Model(int axis, int activation, const std::vector<std::vector<int32_t>>& inputs,
                          const std::vector<int32_t>& output, const std::vector<Quant>& in_quants, Quant out_quant,
                          bool blocked = true) {
  ClassicLayer op;
  op.name = "concat";
  op.type = "Concat";
  op.op_type = 12;
  op.outputs = {output};
  op.param = [axis, activation](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateConcatParam(fbb, axis, static_cast<uint8_t>(activation)).Union();
  };
  ClassicModel model = nolktest::oneLayerModel(inputs, op);
  model.quantised(std::is_signed<T>::value ? 1 : 5, out_quant.scale, out_quant.zero_point);
  for (size_t j = 0; j < inputs.size(); ++j) {
    model.layers[j].quant.scale = {in_quants[j].scale};
    model.layers[j].quant.zero_point = {in_quants[j].zero_point};
  }
  if (!blocked) model.data_format = 0;
  model.capacity_scale = 2;  // room for batch 2
  return model;
}

template <class T>
std::vector<T> rescaled(const std::vector<T>& in, Quant from, Quant to, int activation) {
  if (from.scale == to.scale && from.zero_point == to.zero_point) return in;
  const int64_t lo = std::is_signed<T>::value ? (activation != 0 ? to.zero_point : -128) : 0;
  const int64_t hi = std::is_signed<T>::value ? 127 : 255;
  std::vector<T> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<T>(nolkref::concatRescale(in[i], from.scale, from.zero_point, to.scale, to.zero_point, lo, hi));
  }
  return out;
}

class ConcatEightBit : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

struct ChannelCase {
  std::vector<int> channels;
  std::vector<Quant> quants;  // per input; the output's is kOut
  int activation;
};

const Quant kOut = {0.5f, 3};

template <class T>
void expectChannels(const ChannelCase& c, bool blocked) {
  const int H = 2, W = 3;
  const int total = std::accumulate(c.channels.begin(), c.channels.end(), 0);
  std::vector<std::vector<int32_t>> shapes;
  for (int ch : c.channels) shapes.push_back({1, ch, H, W});
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << nolktest::typeName<T>() << (blocked ? " NC8HW8" : " NCHW") << ", channels "
                                    << testing::PrintToString(c.channels) << ", activation " << c.activation
                                    << ", threads " << threads);
    ClassicOpHarness h(concat8Model<T>(3, c.activation, shapes, {1, total, H, W}, c.quants, kOut, blocked),
                       {threads});
    ASSERT_EQ(h.status(), 0);
    for (int n : {1, 2, 1}) {
      std::vector<std::vector<T>> ins, outs;
      for (size_t j = 0; j < c.channels.size(); ++j) {
        const std::vector<int> dims = {n, c.channels[j], H, W};
        ins.push_back(nolktest::distinctValues<T>(static_cast<size_t>(n) * c.channels[j] * H * W,
                                                  static_cast<int>(j) * 70 + n));
        outs.push_back(rescaled(ins.back(), c.quants[j], kOut, c.activation));
        ASSERT_TRUE(h.setInput("data" + std::to_string(j), dims, blocked ? nolktest::inputBlock(ins.back(), dims)
                                                                           : ins.back()));
      }
      ASSERT_TRUE(h.forward());
      const std::vector<T> want = nolkref::concatChannels(outs, c.channels, n, H * W);
      if (blocked) {
        nolktest::expectOutput(h, "concat", {n, total, H, W}, want);
      } else {
        EXPECT_EQ(h.output<T>("concat"), want);
      }
    }
  }
}

// Whole blocks (8 + 16), lanes (3 + 5, and 5 + 7 + 2 with padding in the output), each with inputs in
// the output's quantisation (copied), one input rescaled, and all rescaled; int8 also with an activation.
TEST_F(ConcatEightBit, ChannelsMatchTheRescalingModel) {
  const Quant same = kOut, wider = {1.25f, 7}, narrower = {0.125f, 20};
  const std::vector<ChannelCase> cases = {
      {{8, 16}, {same, same}, 0},           {{8, 16}, {wider, same}, 0},
      {{8, 16}, {wider, narrower}, 1},      {{3, 5}, {same, same}, 0},
      {{3, 5}, {same, wider}, 1},           {{5, 7, 2}, {narrower, same, wider}, 0},
  };
  for (const ChannelCase& c : cases) {
    expectChannels<int8_t>(c, true);
    expectChannels<uint8_t>(c, true);
    expectChannels<uint8_t>(c, false);
  }
}

// Ratio 0.5 with zero points 0: 3 -> 1.5 -> 2 and -3 -> -2 (halves away from zero). With an activation,
// rescaled int8 values stop at the output zero point, while an input already in the output's
// quantisation is copied with its bytes below the zero point.
TEST_F(ConcatEightBit, WorkedRescaling) {
  struct Case {
    const char* name;
    Quant in0;
    Quant out;
    int activation;
    std::vector<int8_t> a, b, want;  // a rescaled or copied, b always copied
  };
  const Case cases[] = {
      {"ratio 0.5", {0.25f, 0}, {0.5f, 0}, 0, {3, -3, 5, -5, 1, -1, 127, -128}, {0, 0, 0, 0, 0, 0, 0, 0},
       {2, -2, 3, -3, 1, -1, 64, -64, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"activation floor", {0.25f, 0}, {0.5f, 10}, 1, {3, -3, -100, 100, 0, -20, 20, -1}, {-50, 0, 9, 10, 11, 0, 0, 0},
       {12, 10, 10, 60, 10, 10, 20, 10, -50, 0, 9, 10, 11, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicOpHarness h(concat8Model<int8_t>(3, c.activation, {{1, 8, 1, 1}, {1, 8, 1, 1}}, {1, 16, 1, 1},
                                            {c.in0, c.out}, c.out));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data0", {1, 8, 1, 1}, c.a));
    ASSERT_TRUE(h.setInput("data1", {1, 8, 1, 1}, c.b));
    ASSERT_TRUE(h.forward());
    EXPECT_EQ(h.output<int8_t>("concat"), c.want);
  }
}

// uint8 NCHW rows: 2 rows then 3, the first input's rows first in every channel plane; rescaled and
// copied inputs; 1 and 4 threads. Rows past 1083 are no different.
TEST_F(ConcatEightBit, UInt8NchwRows) {
  struct Case {
    std::vector<int> heights;
    std::vector<Quant> quants;
    int C, W;
  };
  const Case cases[] = {{{2, 3}, {kOut, kOut}, 3, 4}, {{2, 3}, {{0.25f, 100}, kOut}, 3, 4},
                        {{1100, 5}, {kOut, {2.0f, 0}}, 1, 2}};
  for (const Case& c : cases) {
    const int Ho = c.heights[0] + c.heights[1];
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "rows " << c.heights[0] << " + " << c.heights[1] << ", threads " << threads);
      ClassicOpHarness h(concat8Model<uint8_t>(1, 0, {{1, c.C, c.heights[0], c.W}, {1, c.C, c.heights[1], c.W}},
                                               {1, c.C, Ho, c.W}, c.quants, kOut, false),
                         {threads});
      ASSERT_EQ(h.status(), 0);
      std::vector<std::vector<uint8_t>> ins, outs;
      for (int j = 0; j < 2; ++j) {
        ins.push_back(nolktest::distinctValues<uint8_t>(static_cast<size_t>(c.C) * c.heights[j] * c.W, j * 9));
        outs.push_back(rescaled(ins.back(), c.quants[j], kOut, 0));
        ASSERT_TRUE(h.setInput("data" + std::to_string(j), {1, c.C, c.heights[j], c.W}, ins.back()));
      }
      ASSERT_TRUE(h.forward());
      EXPECT_EQ(h.output<uint8_t>("concat"), nolkref::concatRows(outs, c.heights, 1, c.C, c.W));
    }
  }
}

// Axes and layouts a leaf does not join: the message, a failed forward and an untouched output.
TEST_F(ConcatEightBit, UnsupportedAxesAndLayouts) {
  *nolkllm::getLogLevel() = 4;
  const std::vector<std::vector<int32_t>> in = {{1, 8, 1, 2}, {1, 8, 1, 2}};
  const std::vector<Quant> q = {kOut, kOut};
  struct Case {
    const char* name;
    ClassicModel model;
    const char* message;
  };
  Case cases[] = {
      {"int8 axis 2", concat8Model<int8_t>(2, 0, in, {1, 8, 1, 4}, q, kOut),
       "File: inference/runtime/cpu/arm/int8/concat_cpu_int8_optimized, Func: concatInt8ForNC8HW8() --- Concat axis : "
       "2 not supported yet."},
      {"uint8 axis 1 on NC8HW8", concat8Model<uint8_t>(1, 0, in, {1, 8, 2, 2}, q, kOut),
       "File: inference/runtime/cpu/arm/uint8/concat_cpu_uint8_optimized, Func: concatUInt8ForNC8HW8() --- Concat "
       "axis : 1 not supported yet."},
      {"int8 NCHW", concat8Model<int8_t>(3, 0, in, {1, 16, 1, 2}, q, kOut, false),
       "File: inference/runtime/cpu/arm/int8/concat_cpu_int8, Func: forward() --- received unsupported data format "
       "in op Concat"},
      {"uint8 NCHW axis 2", concat8Model<uint8_t>(2, 0, in, {1, 8, 1, 4}, q, kOut, false),
       "File: inference/runtime/cpu/arm/uint8/concat_cpu_uint8, Func: forward() --- ConcatCPUUINT8: received "
       "unsupported axis=2 of concat"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicOpHarness h(std::move(c.model));
    ASSERT_EQ(h.status(), 0);
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
    for (uint8_t v : h.output<uint8_t>("concat")) ASSERT_EQ(v, ClassicOpHarness::kSentinel);
  }
}

}  // namespace
