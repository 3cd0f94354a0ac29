// RoPE (LLM op 121), both leaves, against a scalar model of the rotation: table rows by absolute
// position, rotate-half pairs, identity tables, and the table-bounds refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::floatToHalf;
using nolktest::halfToFloat;
constexpr int kRope = 121;
constexpr int kRows = 40;  // positions in the tables

// Values as the leaf stores them: float for data type 1, half bits for 2.
struct Values {
  int data_type;
  std::vector<float> f;  // the values as floats (already rounded to half for data type 2)

  std::string bytes() const {
    if (data_type == 1) return std::string(reinterpret_cast<const char*>(f.data()), f.size() * 4);
    std::string out(f.size() * 2, '\0');
    for (size_t i = 0; i < f.size(); ++i) {
      const uint16_t h = floatToHalf(f[i]);
      std::memcpy(&out[i * 2], &h, 2);
    }
    return out;
  }
};

float roundTo(int data_type, float v) { return data_type == 1 ? v : halfToFloat(floatToHalf(v)); }

Values values(int data_type, std::vector<float> f) {
  for (float& v : f) v = roundTo(data_type, v);
  return {data_type, f};
}

// Standard tables: angle of pair k at position p is p * base^(-2k/D); the second half of every row is
// NaN, which no output may pick up.
std::pair<Values, Values> standardTables(int data_type, int D) {
  std::vector<float> c(static_cast<size_t>(kRows) * D, std::numeric_limits<float>::quiet_NaN()), s = c;
  for (int p = 0; p < kRows; ++p) {
    for (int k = 0; k < D / 2; ++k) {
      const double angle = p * std::pow(10000.0, -2.0 * k / D);
      c[p * D + k] = static_cast<float>(std::cos(angle));
      s[p * D + k] = static_cast<float>(std::sin(angle));
    }
  }
  return {values(data_type, c), values(data_type, s)};
}

Values randomInput(int data_type, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return values(data_type, v);
}

// The rotation in single precision, rounded once per output to the leaf's type.
std::vector<float> model(const Values& x, const Values& c, const Values& s, int n_past, int P, int H, int D) {
  std::vector<float> y(x.f.size());
  const int half = D / 2;
  for (int i = 0; i < P; ++i) {
    const float* cr = &c.f[static_cast<size_t>(n_past + i) * D];
    const float* sr = &s.f[static_cast<size_t>(n_past + i) * D];
    for (int j = 0; j < H; ++j) {
      const float* xv = &x.f[(static_cast<size_t>(i) * H + j) * D];
      float* yv = &y[(static_cast<size_t>(i) * H + j) * D];
      for (int k = 0; k < half; ++k) {
        yv[k] = roundTo(x.data_type, cr[k] * xv[k] - sr[k] * xv[k + half]);
        yv[k + half] = roundTo(x.data_type, cr[k] * xv[k + half] + sr[k] * xv[k]);
      }
      if (D % 2 != 0) yv[D - 1] = xv[D - 1];
    }
  }
  return y;
}

std::vector<float> readOutput(const nolktest::LLMOpHarness& h, const nolkllm::FeatureMap* out, int data_type) {
  if (data_type == 1) return h.read<float>(out);
  std::vector<float> f;
  for (uint16_t bits : h.read<uint16_t>(out)) f.push_back(halfToFloat(bits));
  return f;
}

// One RoPE step: input [1, P, H, D] at n_past; returns the output (empty when resize or forward fails).
struct Step {
  int data_type;
  std::pair<Values, Values> tables;
  int H, D;
  size_t table_offset = 0;  // bytes; weights are used in place and may sit at any address
  bool in_place = false;    // the output in the input's block, as a net may plan it

  std::vector<float> run(const Values& x, int n_past, int P) const {
    nolktest::LLMOpHarness h(data_type);
    nolkllm::FeatureMap* in = h.addInput({1, P, H, D});
    nolkllm::FeatureMap* out = in_place ? h.addOutputInBlockOf(in, {1, 1, H, D}) : h.addOutput({1, 1, H, D});
    std::string placed[2] = {std::string(table_offset, '\0') + tables.first.bytes(),
                             std::string(table_offset, '\0') + tables.second.bytes()};
    for (std::string& table : placed) {
      nolkllm::Tensor* t = h.addWeight({kRows, D}, data_type, table);
      t->memory_ = static_cast<char*>(t->memory_) + table_offset;
    }
    h.runtime().n_past_ = n_past;
    const std::string bytes = x.bytes();
    h.setInput(in, std::vector<char>(bytes.begin(), bytes.end()));
    if (h.create(kRope) == nullptr || !h.op()->valid() || h.run() != 0) return {};
    EXPECT_EQ(out->dims_, (std::vector<int>{1, P, H, D}));
    return readOutput(h, out, data_type);
  }
};

void expectSame(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "element " << i;
}

const int kDataTypes[] = {1, 2};

TEST(RopeLLMCPU, DecodeStepAtPosition10UsesRow10ForEveryHead) {
  for (int dt : kDataTypes) {
    for (int D : {64, 128, 6, 7}) {
      SCOPED_TRACE("data type " + std::to_string(dt) + " D " + std::to_string(D));
      const Step step{dt, standardTables(dt, D), 3, D};
      const Values x = randomInput(dt, 3 * D, D);
      const std::vector<float> y = step.run(x, 10, 1);
      expectSame(y, model(x, step.tables.first, step.tables.second, 10, 1, 3, D));
      EXPECT_NE(y, model(x, step.tables.first, step.tables.second, 9, 1, 3, D));  // not a neighbouring row
    }
  }
}

TEST(RopeLLMCPU, ReadsTablesAtUnalignedAddresses) {
  for (int dt : kDataTypes) {
    SCOPED_TRACE(dt);
    const int H = 2, D = 22;  // four-wide groups and a tail in every half
    Step step{dt, standardTables(dt, D), H, D};
    const Values x = randomInput(dt, 3 * H * D, 11);
    const std::vector<float> want = model(x, step.tables.first, step.tables.second, 4, 3, H, D);
    for (size_t offset : {1, 2, 3}) {
      step.table_offset = offset;
      expectSame(step.run(x, 4, 3), want);
    }
  }
}

// Output over its input: every pair is read before it is written, in the four-wide groups and in the
// tail of a half that is not a multiple of 4.
TEST(RopeLLMCPU, RotatesInPlace) {
  for (int dt : kDataTypes) {
    for (int D : {6, 10, 22, 64}) {
      SCOPED_TRACE("data type " + std::to_string(dt) + " D " + std::to_string(D));
      Step step{dt, standardTables(dt, D), 2, D};
      step.in_place = true;
      const Values x = randomInput(dt, 3 * 2 * D, 13);
      expectSame(step.run(x, 6, 3), model(x, step.tables.first, step.tables.second, 6, 3, 2, D));
    }
  }
}

TEST(RopeLLMCPU, APromptOfFourEqualsTwoStepsOfTwo) {
  for (int dt : kDataTypes) {
    SCOPED_TRACE(dt);
    const int H = 4, D = 64;
    const Step step{dt, standardTables(dt, D), H, D};
    const Values x = randomInput(dt, 4 * H * D, 7);
    const std::vector<float> whole = step.run(x, 0, 4);
    expectSame(whole, model(x, step.tables.first, step.tables.second, 0, 4, H, D));
    const size_t half = 2 * H * D;
    const Values first{dt, std::vector<float>(x.f.begin(), x.f.begin() + half)};
    const Values second{dt, std::vector<float>(x.f.begin() + half, x.f.end())};
    std::vector<float> split = step.run(first, 0, 2);
    const std::vector<float> rest = step.run(second, 2, 2);
    split.insert(split.end(), rest.begin(), rest.end());
    expectSame(split, whole);
  }
}

TEST(RopeLLMCPU, IdentityTablesAndPositionZeroLeaveTheInput) {
  for (int dt : kDataTypes) {
    SCOPED_TRACE(dt);
    const int H = 2, D = 10;
    const Values x = randomInput(dt, 3 * H * D, 3);
    const Step identity{
        dt, {values(dt, std::vector<float>(kRows * D, 1.0f)), values(dt, std::vector<float>(kRows * D, 0.0f))}, H, D};
    expectSame(identity.run(x, 5, 3), x.f);
    const Step standard{dt, standardTables(dt, D), H, D};
    const Values one{dt, std::vector<float>(x.f.begin(), x.f.begin() + H * D)};
    expectSame(standard.run(one, 0, 1), one.f);
  }
}

TEST(RopeLLMCPU, HeadSize64RotatesElementKWithKPlus32) {
  for (int dt : kDataTypes) {
    SCOPED_TRACE(dt);
    // Head j holds a 1 at element j only: its output has c and s at the pair of j and zero elsewhere.
    const int H = 64, D = 64, pos = 5;
    std::vector<float> unit(H * D, 0.0f);
    for (int j = 0; j < H; ++j) unit[j * D + j] = 1.0f;
    const Step step{dt, standardTables(dt, D), H, D};
    const std::vector<float> y = step.run(values(dt, unit), pos, 1);
    ASSERT_EQ(y.size(), unit.size());
    const std::vector<float>& c = step.tables.first.f;
    const std::vector<float>& s = step.tables.second.f;
    for (int j = 0; j < H; ++j) {
      const int k = j % 32;
      const int mate = j < 32 ? j + 32 : j - 32;
      for (int e = 0; e < D; ++e) {
        float want = 0.0f;
        if (e == j) want = c[pos * D + k];
        if (e == mate) want = j < 32 ? s[pos * D + k] : -s[pos * D + k];
        ASSERT_EQ(y[j * D + e], want) << "head " << j << " element " << e;
      }
    }
  }
}

TEST(RopeLLMCPU, ResizeRefusesTablesShortOfTheStepAndMissingTables) {
  struct Case {
    const char* name;
    int n_past, P, tables, out_rank;
    const char* message;  // empty: accepted
    bool other_type_sine = false;  // the sine table in the other leaf's type: half or twice the bytes
  };
  const Case cases[] = {
      {"last row", kRows - 2, 2, 2, 4, ""},
      {"past the rows", kRows - 1, 2, 2, 4, "tables of 320 and 320 values hold fewer than 41 rows of 8"},
      // The host's n_past: the row count of the message does not fit an int.
      {"n_past INT_MAX", INT_MAX, 2, 2, 4, "tables of 320 and 320 values hold fewer than 2147483649 rows of 8"},
      {"one table", 0, 1, 1, 4, "rope needs a cosine and a sine table"},
      {"rank-3 output", 0, 1, 2, 3, "output dimSize of 3, expected 4"},
      {"sine of the other type", 0, 1, 2, 4, "sine table [w1] has data type ", true},
  };
  for (int dt : kDataTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " data type " + std::to_string(dt));
      nolktest::LLMOpHarness h(dt);
      h.addInput({1, c.P, 2, 8});
      h.addOutput(c.out_rank == 4 ? std::vector<int>{1, 1, 2, 8} : std::vector<int>{1, 2, 8});
      const auto tables = standardTables(dt, 8);
      h.addWeight({kRows, 8}, dt, tables.first.bytes());
      const int sine_type = c.other_type_sine ? 3 - dt : dt;
      if (c.tables == 2) h.addWeight({kRows, 8}, sine_type, standardTables(sine_type, 8).second.bytes());
      h.runtime().n_past_ = c.n_past;
      ASSERT_NE(h.create(kRope), nullptr);
      nolktest::LogCapture log;
      if (*c.message == '\0') {
        EXPECT_EQ(h.run(), 0) << log.dump();
      } else {
        EXPECT_EQ(h.resize(), -2);
        EXPECT_TRUE(log.contains(std::string("Func: resize() --- ") + c.message)) << log.dump();
      }
    }
  }
}

TEST(RopeLLMCPU, CreatorPicksTheLeafOfTheDataTypeOrRefusesIt) {
  for (int dt : {1, 2, 3, 6}) {
    SCOPED_TRACE(dt);
    nolktest::LLMOpHarness h(dt);
    h.addInput({1, 1, 2, 8});
    h.addOutput({1, 1, 2, 8});
    nolktest::LogCapture log;
    nolkllm::Operator* op = h.create(kRope);
    if (dt == 1 || dt == 2) {
      ASSERT_NE(op, nullptr);
      EXPECT_NE(std::string(typeid(*op).name()).find(dt == 1 ? "RopeLLMCPUFP32" : "RopeLLMCPUFP16"), std::string::npos);
      EXPECT_TRUE(op->valid());
    } else {
      EXPECT_EQ(op, nullptr);
      EXPECT_TRUE(
          log.contains("File: inference/runtime/cpu/llm_op/rope_llm_cpu.cpp, Func: create() --- "
                       "RopeLLMCPUCreator do not support " +
                       std::to_string(dt) + " type yet."))
          << log.dump();
    }
  }
}

}  // namespace
