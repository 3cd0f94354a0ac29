// The LLM linear layer (op 1): attributes, float and 4-bit weights, activation tables, refused shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "kernel_test_data.h"
#include "reference/fp16_reference.h"
#include "reference/linear_fp16_reference.h"
#include "reference/linear_reference.h"
#include "tests/support/class_name.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

// Op code of the linear layer, passed to create().
constexpr int kLinear = 1;
using nolktest::LLMOpHarness;
using nolktest::randomFloats;

// Raw bytes of a vector, in the form weight tensors take their data.
template <class T>
std::string bytesOf(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// A float whose every byte is kOutputFill; an output equal to this bit for bit was left as the
// harness filled it.
float unwritten() {
  float v;
  std::memset(&v, LLMOpHarness::kOutputFill, sizeof v);
  return v;
}

// Compares bit patterns, so +0 and -0 differ and a NaN matches itself, unlike ==.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// x [T][K] times float weight rows w [N][K] (first N values of `bias` when given), in double.
template <class W>
std::vector<double> product(const std::vector<float>& x, const std::vector<W>& w, const float* bias, int T, int K,
                            int N, std::vector<double>* magnitude = nullptr) {
  // Each output is floatOutput over one row of x and the weight row at w[n*K], so the weights are
  // read as N rows of K values. The m that floatOutput reports goes into magnitude, which scales
  // the tolerances below.
  std::vector<double> y(static_cast<size_t>(T) * N);
  if (magnitude != nullptr) magnitude->resize(y.size());
  for (int t = 0; t < T; ++t) {
    for (int n = 0; n < N; ++n) {
      double m = 0;
      y[t * N + n] = nolkref::floatOutput(&x[static_cast<size_t>(t) * K], &w[static_cast<size_t>(n) * K], K,
                                          bias != nullptr ? bias[n] : 0.0, &m);
      if (magnitude != nullptr) (*magnitude)[t * N + n] = m;
    }
  }
  return y;
}

// ---------------------------------------------------------------------------------------------------
// Attributes: which tensors are the weight and the bias, and which activation runs.

struct AttrCase {
  const char* name;
  void (*set)(nolkllm::AttrMap&);
  // Stored in layer().llm_op_index. The expected weight slot equals op_index without a bias and
  // 2*op_index with one, with the bias at 2*op_index+1: op_index 3 gives slots 6 and 7.
  int op_index;
  int weight, bias;  // slots expected; bias -1 for none
  // When set, every output must come from an activation table rather than from the product.
  bool activated;
};
// Only use_bias set as a bool true adds a bias, and only the capitalised Gelu and Silu pick an
// activation. The pads entry in the last case must leave the result unchanged.
const AttrCase kAttrCases[] = {
    {"no use_bias gives a zero bias", [](nolkllm::AttrMap&) {}, 2, 2, -1, false},
    {"use_bias true takes slots 2i and 2i+1", [](nolkllm::AttrMap& a) { a["use_bias"].set_bool_value(true); }, 3, 6,
     7, false},
    {"use_bias as int 1 is no bias", [](nolkllm::AttrMap& a) { a["use_bias"].set_int_value(1); }, 1, 1, -1, false},
    {"use_bias false", [](nolkllm::AttrMap& a) { a["use_bias"].set_bool_value(false); }, 0, 0, -1, false},
    {"gelu in lower case is no activation",
     [](nolkllm::AttrMap& a) { a["activation_type"].set_string_value("gelu"); }, 0, 0, -1, false},
    {"activation as an int is none", [](nolkllm::AttrMap& a) { a["activation_type"].set_int_value(9); }, 0, 0, -1,
     false},
    {"Gelu", [](nolkllm::AttrMap& a) { a["activation_type"].set_string_value("Gelu"); }, 1, 1, -1, true},
    {"Silu with bias",
     [](nolkllm::AttrMap& a) {
       a["activation_type"].set_string_value("Silu");
       a["use_bias"].set_bool_value(true);
       a["pads"].mutable_list_value()->add_ints(1);
     },
     0, 0, 1, true},
};

TEST(Conv2dLLMCPU, AttributesChooseTensorsAndActivation) {
  const int T = 2, K = 8, N = 8;
  std::mt19937 rng(1);
  std::vector<std::vector<float>> slots;
  for (int i = 0; i < 8; ++i) slots.push_back(randomFloats(static_cast<size_t>(K) * N, rng));
  const std::vector<float> x = randomFloats(static_cast<size_t>(T) * K, rng);
  // Every entry of both tables is a marker, so any lookup shows.
  const std::vector<__fp16> poisoned(65536, static_cast<__fp16>(-7.0f));
  for (const AttrCase& c : kAttrCases) {
    SCOPED_TRACE(c.name);
    // The second argument is the thread count, as runQ4 passes it.
    LLMOpHarness h(1, 3);
    h.runtime().table_gelu_f16_ = poisoned.data();
    h.runtime().table_silu_f16_ = poisoned.data();
    nolkllm::FeatureMap* in = h.addInput({1, T, K});
    nolkllm::FeatureMap* out = h.addOutput({1, T, N});
    // Slots are added in order, so a slot's index is its weight index.
    for (const auto& slot : slots) h.addWeight({K, N}, 1, bytesOf(slot));
    c.set(h.layer().attrs);
    h.layer().llm_op_index = c.op_index;
    h.setInput(in, x);
    ASSERT_NE(h.create(kLinear), nullptr);
    ASSERT_EQ(h.run(), 0);
    // A bias slot holds K*N values, and product uses the first N of them.
    const std::vector<double> want =
        product(x, slots[c.weight], c.bias >= 0 ? slots[c.bias].data() : nullptr, T, K, N);
    const std::vector<float> got = h.read<float>(out);
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.activated) {
        // Both tables return -7 at any index, so either activation shows up this way.
        ASSERT_EQ(got[i], -7.0f) << i;
      } else {
        ASSERT_NEAR(got[i], want[i], 1e-5) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Float weights against the double product.

TEST(Conv2dLLMCPUFP32, FloatWeightsMatchTheDoubleProduct) {
  // Weight type 1 is read as float and type 2 as fp16 (wh is wf rounded). The K values include 13
  // and 4096, and T runs from one row to 33.
  for (int weight_type : {1, 2}) {
    for (bool with_bias : {false, true}) {
      for (int K : {8, 13, 40, 4096}) {
        for (int N : {8, 24, 40}) {
          for (int T : {1, 2, 3, 4, 5, 8, 9, 33}) {
            SCOPED_TRACE(testing::Message() << "type " << weight_type << (with_bias ? " bias" : "") << " T=" << T
                                            << " K=" << K << " N=" << N);
            // The seed comes from the shape, so each combination always gets the same data.
            std::mt19937 rng(T * 7919 + K * 31 + N);
            const std::vector<float> x = randomFloats(static_cast<size_t>(T) * K, rng);
            const std::vector<float> wf = randomFloats(static_cast<size_t>(K) * N, rng);
            const std::vector<__fp16> wh(wf.begin(), wf.end());
            const std::vector<float> bias = randomFloats(N, rng);
            LLMOpHarness h(1, 3);
            nolkllm::FeatureMap* in = h.addInput({1, T, K});
            nolkllm::FeatureMap* out = h.addOutput({1, T, N});
            h.addWeight({K, N}, weight_type, weight_type == 1 ? bytesOf(wf) : bytesOf(wh));
            if (with_bias) {
              h.addWeight({N}, 1, bytesOf(bias));
              h.layer().attrs["use_bias"].set_bool_value(true);
            }
            h.setInput(in, x);
            ASSERT_NE(h.create(kLinear), nullptr);
            ASSERT_EQ(h.run(), 0);
            EXPECT_EQ(out->dims_, (std::vector<int>{1, T, N}));
            std::vector<double> magnitude;
            const float* b = with_bias ? bias.data() : nullptr;
            const std::vector<double> want = weight_type == 1 ? product(x, wf, b, T, K, N, &magnitude)
                                                              : product(x, wh, b, T, K, N, &magnitude);
            const std::vector<float> got = h.read<float>(out);
            for (size_t i = 0; i < got.size(); ++i) {
              // The tolerance grows with sqrt(K) and the product's magnitude: for K=4096 it is
              // 1e-5*64 = 6.4e-4 times the magnitude, plus 1e-7 for outputs near zero.
              ASSERT_NEAR(got[i], want[i], 1e-5 * std::sqrt(double(K)) * magnitude[i] + 1e-7) << "output " << i;
            }
          }
        }
      }
    }
  }
}

TEST(Conv2dLLMCPUFP32, EachFloatForwardLogsTheWeightTypeAndAGroupSizeOfZeroIsFine) {
  // Float weights carry no group size: the scale scratch is requested with 0 bytes. Two resizes in a
  // row replace the first scratch.
  LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({1, 1, 8});
  nolkllm::FeatureMap* out = h.addOutput({1, 1, 8});
  std::vector<float> w(64, 0.0f);
  for (int n = 0; n < 8; ++n) w[n * 8 + n] = 2.0f;  // twice the identity
  // Float weights must report a group size of 0, the case this test exercises.
  ASSERT_EQ(h.addWeight({8, 8}, 1, bytesOf(w))->group_size_, 0);
  const std::vector<float> x = {1, -2, 3, -4, 5, -6, 7, -8};
  h.setInput(in, x);
  ASSERT_NE(h.create(kLinear), nullptr);
  nolktest::LogCapture log;
  ASSERT_EQ(h.resize(), 0);
  ASSERT_EQ(h.resize(), 0);
  ASSERT_EQ(h.forward(), 0);
  // run() forwards once more, so two forwards log the weight type in total: the explicit one and
  // this one.
  ASSERT_EQ(h.run(), 0);
  // Twice the identity doubles each input: x[3] = -4 comes out as -8.
  for (int n = 0; n < 8; ++n) EXPECT_EQ(h.read<float>(out)[n], 2 * x[n]);
  EXPECT_EQ(log.count("Func: forward() --- weight_dtype 1\n"), 2) << log.dump();
  // Every logged line must carry priority 6.
  for (const auto& line : log.lines()) EXPECT_EQ(line.priority, 6) << line.text;
}

// ---------------------------------------------------------------------------------------------------
// 4-bit weights on int8 activations.

struct Q4Layer {
  // Q4Weights holds the same 4-bit values in several packings (nibble, scale, layout0, layout2,
  // scales2, quad), which the tests pick from.
  nolktest::Q4Weights w;
  std::vector<float> x, bias;
};

// Runs a 4-bit layer of `layout` with a bias and returns the output rows.
std::vector<float> runQ4(const Q4Layer& q, int T, int layout, int threads = 3) {
  LLMOpHarness h(1, threads);
  nolkllm::FeatureMap* in = h.addInput({1, T, q.w.K});
  nolkllm::FeatureMap* out = h.addOutput({1, T, q.w.N});
  // Type 8 weights take packed bytes plus a buffer of scales; layout 2 uses its own packing with
  // scales2, and any other layout uses layout0 with scale.
  nolkllm::Tensor* weight =
      layout == 2 ? h.addWeight({q.w.K, q.w.N}, 8, bytesOf(q.w.layout2), bytesOf(q.w.scales2))
                  : h.addWeight({q.w.K, q.w.N}, 8, bytesOf(q.w.layout0), bytesOf(q.w.scale));
  // layout_code_ is set before create, so the operator sees it from the start.
  weight->layout_code_ = layout;
  h.addWeight({q.w.N}, 1, bytesOf(q.bias));
  h.layer().attrs["use_bias"].set_bool_value(true);
  h.setInput(in, q.x);
  EXPECT_NE(h.create(kLinear), nullptr);
  EXPECT_EQ(h.run(), 0);
  return h.read<float>(out);
}

struct Q4Shape {
  int T, K, N;
};

TEST(Conv2dLLMCPUFP32, Layout2IsBitExactAgainstTheScalarModel) {
  // Every K is a multiple of 32 and every N a multiple of 8, as layout 2 requires (see kRefusals).
  const Q4Shape shapes[] = {{1, 32, 8}, {3, 96, 16}, {4, 64, 8}, {5, 96, 40}, {9, 4096, 16}, {33, 96, 8}};
  for (const Q4Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "T=" << s.T << " K=" << s.K << " N=" << s.N);
    std::mt19937 rng(s.T + s.K + s.N);
    const Q4Layer q{nolktest::Q4Weights(s.K, s.N, rng), randomFloats(static_cast<size_t>(s.T) * s.K, rng),
                    randomFloats(s.N, rng)};
    const std::vector<float> got = runQ4(q, s.T, 2);
    for (int t = 0; t < s.T; ++t) {
      const float* row_x = &q.x[static_cast<size_t>(t) * s.K];
      const nolkref::QuantRow row = nolkref::quantizeRowFp32(row_x, s.K);
      for (int n = 0; n < s.N; ++n) {
        const float y = got[t * s.N + n];
        // The kernel must match the scalar model of the quantised row times the nibbles bit for
        // bit.
        const float model = nolkref::layout2OutputFp32(row, q.w.nibble, q.w.scale, s.K, n, q.bias[n]);
        ASSERT_TRUE(sameBits(y, model)) << "row " << t << " channel " << n << ": " << y << " vs " << model;
        const nolkref::DequantisedOutput exact =
            nolkref::dequantisedOutput(row_x, q.w.nibble, q.w.scale, s.K, n, q.bias[n]);
        // Apart from bit-exactness, the output must lie within about one half quantisation step of
        // the unquantised product, plus 1e-3 of its magnitude.
        ASSERT_NEAR(y, exact.value, 1.001 * exact.half_step + 1e-3 * exact.magnitude + 1e-6);
      }
    }
  }
}

TEST(Conv2dLLMCPUFP32, Layout0WritesOnlyTheLastRowBitExactly) {
  const Q4Shape shapes[] = {{5, 64, 4}, {1, 96, 12}, {2, 4096, 12}};
  for (const Q4Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "T=" << s.T << " K=" << s.K << " N=" << s.N);
    std::mt19937 rng(s.T * 3 + s.K + s.N);
    const Q4Layer q{nolktest::Q4Weights(s.K, s.N, rng), randomFloats(static_cast<size_t>(s.T) * s.K, rng),
                    randomFloats(s.N, rng)};
    const std::vector<float> got = runQ4(q, s.T, 0);
    const int last = s.T - 1;
    // Rows before the last keep the fill bits; for T=5, N=4 that is the first 16 outputs.
    for (int i = 0; i < last * s.N; ++i) ASSERT_TRUE(sameBits(got[i], unwritten())) << "output " << i;
    const float* row_x = &q.x[static_cast<size_t>(last) * s.K];
    const nolkref::QuantRow row = nolkref::quantizeRowFp32(row_x, s.K);
    for (int n = 0; n < s.N; ++n) {
      const float y = got[last * s.N + n];
      const float model = nolkref::layout0OutputFp32(row, q.w.nibble, q.w.scale, s.K, n, q.bias[n]);
      ASSERT_TRUE(sameBits(y, model)) << "channel " << n << ": " << y << " vs " << model;
    }
  }
}

TEST(Conv2dLLMCPUFP32, ZeroInputsGiveTheBiasOnBothLayouts) {
  std::mt19937 rng(5);
  // With all-zero activations the last row must equal the bias exactly. Only row 2 is checked,
  // because layout 0 writes no other row.
  Q4Layer q{nolktest::Q4Weights(64, 8, rng), std::vector<float>(3 * 64, 0.0f), randomFloats(8, rng)};
  for (int layout : {0, 2}) {
    const std::vector<float> got = runQ4(q, 3, layout);
    for (int n = 0; n < 8; ++n) EXPECT_EQ(got[2 * 8 + n], q.bias[n]) << "layout " << layout << " channel " << n;
  }
}

// ---------------------------------------------------------------------------------------------------
// Activations go through the weights file's tables, indexed by the fp16 bit pattern.

TEST(Conv2dLLMCPUFP32, ActivationsLookUpTheirOwnTableByFp16Bits) {
  // Zero weights leave the bias: +0 and -0 must reach entries 0 and 0x8000, and 1.0 entry 0x3C00.
  std::vector<__fp16> gelu(65536), silu(65536);
  for (int h = 0; h < 65536; ++h) {
    gelu[h] = static_cast<__fp16>(static_cast<float>(h % 2048));
    silu[h] = static_cast<__fp16>(-static_cast<float>(h % 2048));
  }
  // With zero weights each pre-activation equals its bias; the four values repeat across 8
  // channels and both rows.
  const std::vector<float> bias = {0.0f, -0.0f, 1.0f, -2.0f, 0.0f, -0.0f, 1.0f, -2.0f};
  // The expected Gelu values; Silu expects their negations.
  const float gelu_want[] = {0, 0x8000 % 2048, 0x3C00 % 2048, 0xC000 % 2048};
  for (const char* name : {"Gelu", "Silu"}) {
    SCOPED_TRACE(name);
    const bool is_gelu = std::string(name) == "Gelu";
    LLMOpHarness h(1);
    h.runtime().table_gelu_f16_ = gelu.data();
    h.runtime().table_silu_f16_ = silu.data();
    nolkllm::FeatureMap* in = h.addInput({1, 2, 8});
    nolkllm::FeatureMap* out = h.addOutput({1, 2, 8});
    h.addWeight({8, 8}, 1, bytesOf(std::vector<float>(64, 0.0f)));
    h.addWeight({8}, 1, bytesOf(bias));
    h.layer().attrs["use_bias"].set_bool_value(true);
    h.layer().attrs["activation_type"].set_string_value(name);
    std::mt19937 rng(3);
    h.setInput(in, randomFloats(16, rng));
    ASSERT_NE(h.create(kLinear), nullptr);
    ASSERT_EQ(h.run(), 0);
    const std::vector<float> got = h.read<float>(out);
    for (int i = 0; i < 16; ++i) {
      const float want = gelu_want[i % 4] * (is_gelu ? 1.0f : -1.0f);
      // Negating a zero entry gives -0, so a zero expectation accepts either sign of zero.
      EXPECT_TRUE(sameBits(got[i], want) || (want == 0 && got[i] == 0)) << i << ": " << got[i];
    }
  }
}

// The harness's own tables are left in place and checked against the exact Gelu (erf form) and
// Silu of the double product.
TEST(Conv2dLLMCPUFP32, RealTablesGiveSiluAndGelu) {
  std::mt19937 rng(11);
  const std::vector<float> x = randomFloats(3 * 40, rng), w = randomFloats(40 * 8, rng);
  const std::vector<double> y = product(x, w, nullptr, 3, 40, 8);
  for (const char* name : {"Gelu", "Silu"}) {
    SCOPED_TRACE(name);
    LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({1, 3, 40});
    nolkllm::FeatureMap* out = h.addOutput({1, 3, 8});
    h.addWeight({40, 8}, 1, bytesOf(w));
    h.layer().attrs["activation_type"].set_string_value(name);
    h.setInput(in, x);
    ASSERT_NE(h.create(kLinear), nullptr);
    ASSERT_EQ(h.run(), 0);
    const std::vector<float> got = h.read<float>(out);
    for (size_t i = 0; i < got.size(); ++i) {
      const double want = std::string(name) == "Gelu" ? 0.5 * y[i] * (1 + std::erf(y[i] / std::sqrt(2.0)))
                                                     : y[i] / (1 + std::exp(-y[i]));
      // Relative tolerance of 2e-3, with a floor of 2e-5 absolute.
      EXPECT_NEAR(got[i], want, 2e-3 * (std::fabs(want) + 1e-2)) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Shapes the kernels cannot take are refused by resize; forwards that cannot compute return -2.

struct Refusal {
  const char* name;
  std::vector<int> input;
  int K, N, weight_type, layout, group;
  const char* message;
};
// Each case breaks one rule resize enforces: batch 1, enough input values, group size 32, K a
// multiple of 32, and N a multiple of 8 for layout 2 or of 4 for layout 0.
const Refusal kRefusals[] = {
    {"batch 2", {2, 1, 32}, 32, 8, 1, 0, 0, "batch 2 is not supported, only 1."},
    {"input rows shorter than K", {1, 2, 16}, 32, 8, 1, 0, 0, "input of 32 values is too small for 2 rows of 32."},
    {"group size 16", {1, 1, 64}, 64, 8, 8, 2, 16, "4-bit weights need a group size of 32, not 16."},
    {"K not a multiple of 32", {1, 1, 48}, 48, 8, 8, 2, 32, "4-bit weights need M to be a multiple of 32, not 48."},
    {"K below one block", {1, 1, 16}, 16, 8, 8, 0, 32, "4-bit weights need M to be a multiple of 32, not 16."},
    {"layout 2 with N = 12", {1, 1, 32}, 32, 12, 8, 2, 32,
     "4-bit weights of layout 2 need N to be a multiple of 8, not 12."},
    {"layout 0 with N = 6", {1, 1, 32}, 32, 6, 8, 0, 32,
     "4-bit weights of layout 0 need N to be a multiple of 4, not 6."},
};

TEST(Conv2dLLMCPUFP32, ResizeRefusesShapesTheKernelsCannotTake) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    LLMOpHarness h(1);
    h.addInput(r.input);
    h.addOutput({1, 1, r.N});
    // 4-bit weights pack two values per byte, giving K*N/2 bytes; other types get 4 bytes per
    // value. The contents are zeros because only resize runs.
    const size_t bytes = r.weight_type == 8 ? static_cast<size_t>(r.K) * r.N / 2 : static_cast<size_t>(r.K) * r.N * 4;
    // Block weights get K*N bytes of scales; float weights get none.
    const std::string scales = r.weight_type == 8 ? std::string(static_cast<size_t>(r.K) * r.N, '\0') : "";
    nolkllm::Tensor* w = h.addWeight({r.K, r.N}, r.weight_type, std::string(bytes, '\0'), scales);
    w->layout_code_ = r.layout;
    w->group_size_ = r.group;
    ASSERT_NE(h.create(kLinear), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), -2);
    EXPECT_TRUE(log.contains(r.message)) << log.dump();
  }
  // A bias shorter than N, and a bias of fp16 values (16 bytes) that the fp32 leaf would read as 32.
  const struct {
    // The 16 bytes hold 4 floats in the first case and 8 halves in the second.
    int count, type;
    const char* message;
  } kBiases[] = {{4, 1, "bias holds 4 values for 8 channels."},
                 {8, 2, "bias [w1] has data type 2, not the net's 1."}};
  for (const auto& b : kBiases) {
    SCOPED_TRACE(b.message);
    LLMOpHarness h(1);
    h.addInput({1, 1, 8});
    h.addOutput({1, 1, 8});
    h.addWeight({8, 8}, 1, std::string(256, '\0'));
    h.addWeight({b.count}, b.type, std::string(16, '\0'));
    h.layer().attrs["use_bias"].set_bool_value(true);
    ASSERT_NE(h.create(kLinear), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), -2);
    EXPECT_TRUE(log.contains(b.message)) << log.dump();
  }
}

// A weight whose trailing dim of 0 leaves it no values, in every form the leaves read: resize refuses it
// instead of a forward reading K x N values (and their scales) past its data.
TEST(Conv2dLLMCPU, ResizeRefusesAWeightShorterThanKByN) {
  const int K = 32, N = 8;
  const struct {
    int data_type, compute_type, weight_type, layout;
  } kForms[] = {
      {1, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 8, 0}, {1, 0, 8, 2},  // fp32 leaf
      {2, 2, 2, 0}, {2, 2, 8, 0}, {2, 2, 6, 0},                // fp16 activations
      {2, 6, 8, 0}, {2, 6, 8, 2},                              // int8 activations
  };
  for (const auto& f : kForms) {
    SCOPED_TRACE(testing::Message() << "leaf " << f.data_type << " compute " << f.compute_type << " weight "
                                    << f.weight_type << " layout " << f.layout);
    // fp16-leaf forms are skipped on CPUs without half-precision arithmetic, where the creator
    // refuses them.
    if (f.data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    LLMOpHarness h(f.data_type);
    h.runtime().llm_compute_type_ = f.compute_type;
    h.addInput({1, 1, K});
    h.addOutput({1, 1, N});
    const bool blocks = f.weight_type == 8 || f.weight_type == 6;
    // Shape {K, N, 0} holds 0 values. Every form must log exactly one refusal naming the 32*8 =
    // 256 values a forward would read.
    nolkllm::Tensor* w = h.addWeight({K, N, 0}, f.weight_type, "", blocks ? std::string(2, '\0') : "");
    w->layout_code_ = f.layout;
    ASSERT_NE(h.create(kLinear), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), -2);
    EXPECT_EQ(log.count("weight [w0] holds 0 values, fewer than the 256 read."), 1) << log.dump();
  }
}

// A refused resize must not leave the scratch of an earlier, smaller step: the forward that follows has
// nothing to quantise four rows into and refuses instead of writing past one row's scratch.
TEST(Conv2dLLMCPUFP32, AFailedResizeLeavesNoScratchForAForward) {
  const int K = 32, N = 8;
  LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({1, 4, K});
  h.addOutput({1, 4, N});
  nolkllm::Tensor* w = h.addWeight({K, N}, 8, std::string(K * N / 2, '\0'), std::string(K * N / 16, '\0'));
  w->layout_code_ = 2;
  h.setInput(in, std::vector<float>(K, 1.0f));
  ASSERT_NE(h.create(kLinear), nullptr);
  in->dims_ = {1, 1, K};
  // A one-row resize succeeds and sizes the scratch for one row.
  ASSERT_EQ(h.resize(), 0);
  in->dims_ = {1, 4, K};
  w->group_size_ = 16;  // whatever refuses the next step
  // The four-row resize is refused, so the forward after it must refuse rather than use the
  // one-row scratch.
  EXPECT_EQ(h.resize(), -2);
  nolktest::LogCapture log;
  EXPECT_EQ(h.forward(), -2);
  EXPECT_TRUE(log.contains("no scratch: resize must run before every forward.")) << log.dump();
}

struct ForwardFailure {
  const char* name;
  int weight_type, layout;
  const char* activation;
  bool second_forward;
  const char* message;
};
// Resize accepts each of these and only forward refuses. second_forward marks the case where one
// forward succeeds first; the next one finds no scratch because resize did not run again.
const ForwardFailure kForwardFailures[] = {
    {"forward without scratch", 8, 2, "", true, "no scratch: resize must run before every forward."},
    {"int8 weights", 6, 0, "", false, "unsupportted weight_dtype 6\n"},
    {"4-bit layout 1", 8, 1, "", false, "unsupportted tensor format 1\n"},
    {"Gelu without a table", 1, 0, "Gelu", false, "no table for activation 9."},
};

TEST(Conv2dLLMCPUFP32, ForwardsThatCannotComputeReturnMinusTwo) {
  for (const ForwardFailure& f : kForwardFailures) {
    SCOPED_TRACE(f.name);
    LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({1, 1, 32});
    nolkllm::FeatureMap* out = h.addOutput({1, 1, 8});
    const std::string scales = f.weight_type == 8 || f.weight_type == 6 ? std::string(32, '\0') : "";
    // 32*8*4 bytes cover the weight in every form, and block forms get 32 bytes of scales.
    nolkllm::Tensor* w = h.addWeight({32, 8}, f.weight_type, std::string(32 * 8 * 4, '\0'), scales);
    w->layout_code_ = f.layout;
    if (*f.activation != '\0') {
      h.layer().attrs["activation_type"].set_string_value(f.activation);
      // With no Gelu table set, the forward must refuse.
      h.runtime().table_gelu_f16_ = nullptr;
    }
    h.setInput(in, std::vector<float>(32, 1.0f));
    ASSERT_NE(h.create(kLinear), nullptr);
    ASSERT_EQ(h.resize(), 0);
    if (f.second_forward) {
      ASSERT_EQ(h.forward(), 0);
    }
    nolktest::LogCapture log;
    EXPECT_EQ(h.forward(), -2);
    EXPECT_TRUE(log.contains(f.message)) << log.dump();
    // A refused first forward must leave every output at the fill bits; in the second_forward case
    // the earlier success has already written them.
    if (!f.second_forward) {
      for (float v : h.read<float>(out)) {
        ASSERT_TRUE(sameBits(v, unwritten()));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The creator: the FP32 leaf for data type 1, the family's refusal for types it has no leaf for.

TEST(Conv2dLLMCPUCreator, PicksTheLeafOfTheDataTypeOrRefusesIt) {
  // Types 1 and 2 have leaves, and type 2 also needs fp16 arithmetic on the CPU; types 3 and 6 are
  // refused with one log line under the family file.
  for (int data_type : {1, 2, 3, 6}) {
    SCOPED_TRACE(data_type);
    LLMOpHarness h(data_type);
    h.addInput({1, 2, 32});
    h.addOutput({1, 2, 8});
    // The weight type follows the leaf: fp16 for data type 2, float otherwise.
    h.addWeight({32, 8}, data_type == 2 ? 2 : 1, std::string(32 * 8 * 4, '\0'));
    nolktest::LogCapture log;
    nolkllm::Operator* op = h.create(kLinear);
    if (data_type == 2 && !nolkllm::cpuHasFp16Arith()) {
      EXPECT_EQ(op, nullptr);
      EXPECT_TRUE(log.contains("Conv2dLLMCPUCreator: this CPU has no half-precision arithmetic.")) << log.dump();
    } else if (data_type == 1 || data_type == 2) {
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(nolktest::className(*op), data_type == 1 ? "nolkllm::Conv2dLLMCPUFP32" : "nolkllm::Conv2dLLMCPUFP16");
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      EXPECT_EQ(op, nullptr);
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].text, "File: inference/runtime/cpu/llm_op/conv2d_llm_cpu.cpp, Func: create() --- "
                                     "Conv2dLLMCPUCreator do not support " +
                                         std::to_string(data_type) + " type yet.");
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The fp16 leaf routes each compute type and weight form to its kernel.

uint16_t bitsOf(__fp16 v) {
  // Raw 16 bits of a half, for exact comparison that includes signed zero.
  uint16_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct Fp16Layer {
  int compute_type, weight_type, layout;
  int T, K, N;
};

// Runs the fp16 leaf on random rows with a bias; `weight` and `scales` are the packed weight bytes.
std::vector<__fp16> runFp16(const Fp16Layer& l, const std::vector<__fp16>& x, const std::vector<__fp16>& bias,
                            const std::string& weight, const std::string& scales) {
  // Data type 2 selects the fp16 leaf, here with 3 threads; the bias is stored as fp16 (type 2).
  LLMOpHarness h(2, 3);
  h.runtime().llm_compute_type_ = l.compute_type;
  nolkllm::FeatureMap* in = h.addInput({1, l.T, l.K});
  nolkllm::FeatureMap* out = h.addOutput({1, l.T, l.N});
  h.addWeight({l.K, l.N}, l.weight_type, weight, scales)->layout_code_ = l.layout;
  h.addWeight({l.N}, 2, bytesOf(bias));
  h.layer().attrs["use_bias"].set_bool_value(true);
  h.setInput(in, x);
  EXPECT_NE(h.create(kLinear), nullptr);
  EXPECT_EQ(h.run(), 0);
  return h.read<__fp16>(out);
}

// Presents fp16 weights, stored as N rows of K, to the reference through at(n, k). It keeps a
// reference, so the vector must outlive it.
struct Fp16RowWeights : nolkref::WidenedWeights {
  const std::vector<__fp16>& w;
  int K;
  Fp16RowWeights(const std::vector<__fp16>& weights, int k) : w(weights), K(k) {}
  __fp16 at(int n, int k) const override { return w[n * K + k]; }
};

// Widens 4-bit weights for the reference: the nibble minus 8, times the scale of block k/32 among
// B blocks per row, multiplied in fp16 through mulF16.
struct Q4Widened : nolkref::WidenedWeights {
  const nolktest::Q4Weights& w;
  explicit Q4Widened(const nolktest::Q4Weights& weights) : w(weights) {}
  __fp16 at(int n, int k) const override {
    return nolkref::mulF16(static_cast<__fp16>(w.nibble[n * w.K + k] - 8.f), w.scale[n * w.B + k / 32]);
  }
};

TEST(Conv2dLLMCPUFP16, EachComputeTypeReachesItsKernel) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  // compute_type 2 runs fp16 activations and 6 runs int8 activations quantised per row; K is a
  // multiple of 32 wherever the weights are 4-bit.
  const Fp16Layer layers[] = {
      {2, 2, 0, 5, 40, 12}, {2, 8, 0, 4, 64, 8}, {2, 8, 0, 1, 96, 4},  // fp16 activations
      {6, 8, 2, 5, 96, 16}, {6, 8, 0, 5, 64, 12},                     // int8 activations
  };
  for (const Fp16Layer& l : layers) {
    SCOPED_TRACE(testing::Message() << "compute " << l.compute_type << " type " << l.weight_type << " layout "
                                    << l.layout << " T=" << l.T << " K=" << l.K << " N=" << l.N);
    std::mt19937 rng(l.T + l.K + l.N + l.compute_type);
    const std::vector<__fp16> x = nolktest::randomHalves(static_cast<size_t>(l.T) * l.K, rng);
    const std::vector<__fp16> bias = nolktest::randomHalves(l.N, rng);
    std::vector<__fp16> got;
    std::vector<__fp16> fp16_weights;
    std::unique_ptr<nolktest::Q4Weights> q4;
    if (l.weight_type == 2) {
      fp16_weights = nolktest::randomHalves(static_cast<size_t>(l.K) * l.N, rng);
      got = runFp16(l, x, bias, bytesOf(fp16_weights), "");
    } else {
      q4 = std::make_unique<nolktest::Q4Weights>(l.K, l.N, rng);
      // fp16 activations read the quad packing, while int8 activations read layout2 or layout0;
      // scales are scales2 for layout 2 and scale otherwise.
      const std::vector<uint8_t>& packed = l.compute_type == 2 ? q4->quad : l.layout == 2 ? q4->layout2 : q4->layout0;
      got = runFp16(l, x, bias, bytesOf(packed), bytesOf(l.layout == 2 ? q4->scales2 : q4->scale));
    }
    for (int t = 0; t < l.T; ++t) {
      const __fp16* row_x = &x[static_cast<size_t>(t) * l.K];
      for (int n = 0; n < l.N; ++n) {
        const __fp16 y = got[t * l.N + n];
        // Int8 activations on layout 0 compute only the last row; earlier rows keep the harness's
        // fill, which reads as 0x5A5A in fp16.
        if (l.compute_type == 6 && l.layout == 0 && t < l.T - 1) {
          ASSERT_EQ(bitsOf(y), 0x5A5A) << "row " << t << " is not computed";
          continue;
        }
        __fp16 model;
        if (l.compute_type == 2) {
          model = l.weight_type == 2 ? nolkref::fp16ActOutput(row_x, Fp16RowWeights(fp16_weights, l.K), l.K, n, bias[n])
                                     : nolkref::fp16ActOutput(row_x, Q4Widened(*q4), l.K, n, bias[n]);
        } else {
          const nolkref::QuantRow row = nolkref::quantizeRowFp16(row_x, l.K);
          model = l.layout == 2 ? nolkref::layout2OutputFp16(row, q4->nibble, q4->scale, l.K, n, bias[n])
                                : nolkref::layout0OutputFp16(row, q4->nibble, q4->scale, l.K, n, bias[n]);
        }
        // Every computed output must equal its reference bit for bit.
        ASSERT_EQ(bitsOf(y), bitsOf(model)) << "row " << t << " channel " << n;
      }
    }
  }
}

struct Fp16Failure {
  const char* name;
  int compute_type, weight_type, layout, K, N;
  bool at_resize;
  const char* message;
};
// at_resize marks shape refusals that come from resize. The others pass resize and are refused by
// forward, which must leave the output at its fill.
const Fp16Failure kFp16Failures[] = {
    {"compute type 3", 3, 2, 0, 32, 8, false, "Unsupported compute type 3\n"},
    {"int8 weights on int8 activations", 6, 6, 0, 32, 8, false, "Do not support weight_dtype 6 yet!\n"},
    {"fp16 weights on int8 activations", 6, 2, 0, 32, 8, false, "unsupportted weight_dtype 2\n"},
    {"fp32 weights on fp16 activations", 2, 1, 0, 32, 8, false, "unsupportted weight_dtype 1\n"},
    {"4-bit layout 1 on int8 activations", 6, 8, 1, 32, 8, false, "unsupportted tensor format 1\n"},
    {"N = 6 on fp16 activations", 2, 2, 0, 32, 6, true, "N must be a multiple of 4, not 6."},
    {"layout 2 with N = 12", 6, 8, 2, 32, 12, true, "N must be a multiple of 8, not 12."},
    {"4-bit K = 48", 2, 8, 0, 48, 8, true, "block weights need M to be a multiple of 32, not 48."},
};

TEST(Conv2dLLMCPUFP16, UnsupportedFormsAndShapesReturnMinusTwo) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  for (const Fp16Failure& f : kFp16Failures) {
    SCOPED_TRACE(f.name);
    LLMOpHarness h(2);
    h.runtime().llm_compute_type_ = f.compute_type;
    nolkllm::FeatureMap* in = h.addInput({1, 1, f.K});
    nolkllm::FeatureMap* out = h.addOutput({1, 1, f.N});
    const bool blocks = f.weight_type == 8 || f.weight_type == 6;
    // K*N*4 bytes cover every weight form, and block forms get K*N bytes of scales.
    h.addWeight({f.K, f.N}, f.weight_type, std::string(static_cast<size_t>(f.K) * f.N * 4, '\0'),
                blocks ? std::string(static_cast<size_t>(f.K) * f.N, '\0') : "")
        ->layout_code_ = f.layout;
    h.setInput(in, std::vector<__fp16>(f.K, static_cast<__fp16>(1.0f)));
    ASSERT_NE(h.create(kLinear), nullptr);
    nolktest::LogCapture log;
    if (f.at_resize) {
      EXPECT_EQ(h.resize(), -2);
    } else {
      ASSERT_EQ(h.resize(), 0);
      EXPECT_EQ(h.forward(), -2);
      for (__fp16 v : h.read<__fp16>(out)) {
        ASSERT_EQ(bitsOf(v), 0x5A5A);
      }
    }
    EXPECT_TRUE(log.contains(f.message)) << log.dump();
  }
}

}  // namespace
