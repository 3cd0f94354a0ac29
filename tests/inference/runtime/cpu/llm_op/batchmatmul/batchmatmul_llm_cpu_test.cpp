// Batched matmul (LLM op 96): attention scores and outputs read from real KV cache operators through the
// address in their outputs, against a double reference on every cell the causal mask keeps; output shapes
// and refusals of resize; the generic products; the scale attribute.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>

#include "base/utils/cpu_features.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using nolktest::floatToHalf;
using nolktest::halfToFloat;
constexpr int kBatchMatMul = 96;
constexpr int kCache = 119;

// Random values; with `fp16` already rounded to fp16, so the fp16 operator sees the same inputs.
std::vector<float> randomFloats(size_t n, float lo, float hi, unsigned seed, bool fp16 = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = fp16 ? halfToFloat(floatToHalf(dist(rng))) : dist(rng);
  return v;
}

std::vector<uint16_t> toHalves(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = floatToHalf(v[i]);
  return h;
}

// Hands `data` to the matmul of `h` through its second input `map`, as a cache of the same net does: the
// address in the input's data and `bytes` at that address registered for the input.
void feedCache(nolktest::LLMOpHarness& h, nolkllm::FeatureMap* map, const void* data, size_t bytes) {
  h.setInput(map, std::vector<uint64_t>{reinterpret_cast<uintptr_t>(data)});
  h.runtime().kv_caches_.add(map, h.layer().llm_op_index, data, bytes);
}

template <class T>
void feedCache(nolktest::LLMOpHarness& h, nolkllm::FeatureMap* map, const std::vector<T>& values) {
  feedCache(h, map, values.data(), values.size() * sizeof(T));
}

// A key or value cache operator of `data_type` (1 fp32: `positions` as they are; 2 fp16: rounded) filled
// with `past` positions in a first step and `rows` more in a second one, as a net's prefill and next step
// do; its output then holds the buffer's address.
class FilledCache {
 public:
  FilledCache(int data_type, int past, int rows, int H, int D, const std::vector<float>& positions)
      : h_(data_type) {
    h_.runtime().max_sqlen_ = past + rows + 3;
    h_.layer().attrs["cache_dim"].set_int_value(1);
    nolkllm::FeatureMap* in = h_.addInput({1, past > 0 ? past : rows, H, D});
    out_ = h_.addOutput({1, 1, H, D});
    EXPECT_NE(h_.create(kCache), nullptr);
    const size_t row = static_cast<size_t>(H) * D;
    if (past > 0) {
      h_.runtime().n_past_ = 0;
      set(in, data_type, std::vector<float>(positions.begin(), positions.begin() + past * row));
      EXPECT_EQ(h_.run(), 0);
      in->dims_ = {1, rows, H, D};
    }
    h_.runtime().n_past_ = past;
    set(in, data_type, std::vector<float>(positions.begin() + past * row, positions.end()));
    EXPECT_EQ(h_.run(), 0);
    const nolkllm::KVCacheRegistry::Buffer* buffer = h_.runtime().kv_caches_.find(out_, 0);
    EXPECT_NE(buffer, nullptr);
    if (buffer != nullptr) buffer_ = *buffer;
  }
  const std::vector<int>& shape() const { return out_->dims_; }
  uint64_t address() const { return h_.read<uint64_t>(out_, 1)[0]; }
  // Hands the cache to the matmul of `h` through `map`: the address its output holds, and the buffer
  // and capacity the cache registered in its own net.
  void feed(nolktest::LLMOpHarness& h, nolkllm::FeatureMap* map) const {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer_.data), address());
    feedCache(h, map, buffer_.data, buffer_.bytes);
  }

 private:
  void set(nolkllm::FeatureMap* in, int data_type, const std::vector<float>& v) {
    if (data_type == 1) {
      h_.setInput(in, v);
    } else {
      h_.setInput(in, toHalves(v));
    }
  }

  nolktest::LLMOpHarness h_;
  nolkllm::FeatureMap* out_;
  nolkllm::KVCacheRegistry::Buffer buffer_;  // what the cache registered in its net
};

struct Attention {
  int S, n_past, H, D;
};

std::vector<Attention> attentionCases() {
  std::vector<Attention> cases;
  for (int S : {1, 2, 31, 32, 33, 40, 65}) {
    for (int n_past : {0, 5, 37}) {
      for (int H : {4, 6, 8}) {
        for (int D : {32, 64, 128}) cases.push_back({S, n_past, H, D});
      }
    }
  }
  return cases;
}

std::vector<float> readValues(const nolktest::LLMOpHarness& h, const nolkllm::FeatureMap* map, int data_type) {
  if (data_type == 1) return h.read<float>(map);
  std::vector<float> v;
  for (uint16_t x : h.read<uint16_t>(map)) v.push_back(halfToFloat(x));
  return v;
}

// Scores and outputs of one step through real caches, on every cell the causal mask keeps, within
// `tolerance` of the double reference relative to the sum of the terms' magnitudes.
void checkAttention(int data_type, const Attention& c, double tolerance) {
  // Errors only: the cost lines of some eight hundred forwards would bury a failure's message.
  nolktest::NolkLogLevel errors_only(4);
  const bool fp16 = data_type == 2;
  const int S = c.S, H = c.H, D = c.D, L = c.n_past + c.S;
  SCOPED_TRACE(testing::Message() << "S " << S << ", n_past " << c.n_past << ", H " << H << ", D " << D);
  const unsigned seed = static_cast<unsigned>(S * 1000 + c.n_past * 10 + H + D);
  const std::vector<float> keys = randomFloats(static_cast<size_t>(L) * H * D, -1.0f, 1.0f, seed, fp16);
  const std::vector<float> values = randomFloats(keys.size(), -1.0f, 1.0f, seed + 1, fp16);
  const std::vector<float> queries = randomFloats(static_cast<size_t>(S) * H * D, -1.0f, 1.0f, seed + 2, fp16);
  FilledCache key_cache(data_type, c.n_past, S, H, D, keys), value_cache(data_type, c.n_past, S, H, D, values);
  ASSERT_EQ(key_cache.shape(), (std::vector<int>{1, L, H, D}));
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  // fp16 results near zero are subnormal: one step of 2^-24 per term rounded.
  const double floor = fp16 ? std::ldexp(1.0, -24) * (L + D) : 0.0;

  // Scores [H, S, L].
  nolktest::LLMOpHarness qk(data_type, 3);
  nolkllm::FeatureMap* q = qk.addInput({1, S, H, D});
  nolkllm::FeatureMap* kc = qk.addInput(key_cache.shape());
  nolkllm::FeatureMap* scores = qk.addOutput({1});
  qk.layer().attrs["type"].set_string_value("QK");
  qk.layer().attrs["scale"].set_float_value(scale);
  if (fp16) {
    qk.setInput(q, toHalves(queries));
  } else {
    qk.setInput(q, queries);
  }
  key_cache.feed(qk, kc);
  ASSERT_NE(qk.create(kBatchMatMul), nullptr);
  ASSERT_EQ(qk.run(), 0);
  ASSERT_EQ(scores->dims_, (std::vector<int>{H, S, L}));
  const std::vector<float> got = readValues(qk, scores, data_type);
  for (int h = 0; h < H; ++h) {
    for (int s = 0; s < S; ++s) {
      for (int p = 0; p <= c.n_past + s; ++p) {
        double ref = 0.0, magnitude = 0.0;
        for (int d = 0; d < D; ++d) {
          const double term = double(queries[(s * H + h) * D + d]) * keys[(static_cast<size_t>(p) * H + h) * D + d];
          ref += term;
          magnitude += std::fabs(term);
        }
        ASSERT_NEAR(got[(h * S + s) * L + p], ref * scale, tolerance * magnitude * scale + floor)
            << h << "," << s << "," << p;
      }
    }
  }

  // Outputs [S, H, D] from probabilities whose masked positions are 0, as the softmax leaves them.
  std::vector<float> probs = randomFloats(static_cast<size_t>(H) * S * L, 0.0f, 1.0f, seed + 3, fp16);
  for (int h = 0; h < H; ++h) {
    for (int s = 0; s < S; ++s) {
      for (int p = c.n_past + s + 1; p < L; ++p) probs[(h * S + s) * L + p] = 0.0f;
    }
  }
  nolktest::LLMOpHarness qkv(data_type, 3);
  nolkllm::FeatureMap* pr = qkv.addInput({H, S, L});
  nolkllm::FeatureMap* vc = qkv.addInput(value_cache.shape());
  nolkllm::FeatureMap* out = qkv.addOutput({1});
  qkv.layer().attrs["type"].set_string_value("QKV");
  if (fp16) {
    qkv.setInput(pr, toHalves(probs));
  } else {
    qkv.setInput(pr, probs);
  }
  value_cache.feed(qkv, vc);
  ASSERT_NE(qkv.create(kBatchMatMul), nullptr);
  ASSERT_EQ(qkv.run(), 0);
  ASSERT_EQ(out->dims_, (std::vector<int>{S, H, D}));
  const std::vector<float> o = readValues(qkv, out, data_type);
  for (int s = 0; s < S; ++s) {
    for (int h = 0; h < H; ++h) {
      for (int d = 0; d < D; ++d) {
        double ref = 0.0, magnitude = 0.0;
        for (int p = 0; p < L; ++p) {
          const double term = double(probs[(h * S + s) * L + p]) * values[(static_cast<size_t>(p) * H + h) * D + d];
          ref += term;
          magnitude += std::fabs(term);
        }
        ASSERT_NEAR(o[(s * H + h) * D + d], ref, tolerance * magnitude + floor) << s << "," << h << "," << d;
      }
    }
  }
}

TEST(BatchMatMulFP32, AttentionThroughTheCachesMatchesTheDoubleReference) {
  for (const Attention& c : attentionCases()) checkAttention(1, c, 1e-5);
}

TEST(BatchMatMulFP16, AttentionThroughTheCachesMatchesTheDoubleReference) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  // fp16 products and running sums: a few units of 2^-11 of the terms' magnitude.
  for (const Attention& c : attentionCases()) checkAttention(2, c, 1e-2);
}

TEST(BatchMatMulFP32, ScoresMaskSoftmaxAndValuesMakeAttention) {
  // The chain of an attention layer: the cells the multi-row scores leave unwritten hold the output
  // fill (about 1.5e16), so only a mask covering every one of them gives the attention of the double
  // reference (within the fp16 exp table's precision).
  constexpr int kArithmetic = 14, kSoftmax = 11;
  const Attention kChains[] = {{40, 37, 4, 32}, {33, 5, 6, 64}, {65, 0, 4, 32}, {1, 37, 8, 32}};
  nolktest::NolkLogLevel errors_only(4);  // no cost lines around a failure's message
  for (const Attention& c : kChains) {
    const int S = c.S, H = c.H, D = c.D, L = c.n_past + c.S;
    SCOPED_TRACE(testing::Message() << "S " << S << ", n_past " << c.n_past << ", H " << H << ", D " << D);
    const std::vector<float> keys = randomFloats(static_cast<size_t>(L) * H * D, -1.0f, 1.0f, 11);
    const std::vector<float> values = randomFloats(keys.size(), -1.0f, 1.0f, 12);
    const std::vector<float> queries = randomFloats(static_cast<size_t>(S) * H * D, -1.0f, 1.0f, 13);
    FilledCache key_cache(1, c.n_past, S, H, D, keys), value_cache(1, c.n_past, S, H, D, values);
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    // Each stage's output is the next stage's input.
    auto stage = [&](int op, const char* type, const std::vector<int>& in_shape, const std::vector<float>& in,
                     const nolkllm::FeatureMap** out_map, const FilledCache* cache) {
      auto h = std::make_unique<nolktest::LLMOpHarness>(1, 3);
      h->setInput(h->addInput(in_shape), in);
      if (cache != nullptr) cache->feed(*h, h->addInput(cache->shape()));
      *out_map = h->addOutput({1});
      if (type != nullptr) h->layer().attrs["type"].set_string_value(type);
      h->layer().attrs["scale"].set_float_value(scale);
      h->layer().attrs["value"].set_float_value(-INFINITY);
      h->runtime().n_past_ = c.n_past;
      EXPECT_NE(h->create(op), nullptr);
      EXPECT_EQ(h->run(), 0);
      return h;
    };
    const nolkllm::FeatureMap* map = nullptr;
    auto qk = stage(kBatchMatMul, "QK", {1, S, H, D}, queries, &map, &key_cache);
    const std::vector<float> scores = qk->read<float>(map);
    auto mask = stage(kArithmetic, "MaskInf", {H, S, L}, scores, &map, nullptr);
    const std::vector<float> masked = mask->read<float>(map);
    auto softmax = stage(kSoftmax, nullptr, {H, S, L}, masked, &map, nullptr);
    const std::vector<float> probs = softmax->read<float>(map);
    auto qkv = stage(kBatchMatMul, "QKV", {H, S, L}, probs, &map, &value_cache);
    const std::vector<float> got = qkv->read<float>(map);
    ASSERT_EQ(got.size(), static_cast<size_t>(S) * H * D);
    for (int h = 0; h < H; ++h) {
      for (int s = 0; s < S; ++s) {
        const int visible = c.n_past + s + 1;
        std::vector<double> w(visible);
        double m = -INFINITY, sum = 0.0;
        for (int p = 0; p < visible; ++p) {
          w[p] = 0.0;
          for (int d = 0; d < D; ++d) w[p] += double(queries[(s * H + h) * D + d]) * keys[(p * H + h) * D + d];
          w[p] *= scale;
          m = std::max(m, w[p]);
        }
        for (double& x : w) sum += (x = std::exp(x - m));
        for (int d = 0; d < D; ++d) {
          double ref = 0.0;
          for (int p = 0; p < visible; ++p) ref += w[p] / sum * values[(p * H + h) * D + d];
          ASSERT_NEAR(got[(s * H + h) * D + d], ref, 5e-3) << h << "," << s << "," << d;
        }
      }
    }
  }
}

TEST(BatchMatMul, ResizeShapesAndRefusals) {
  const struct {
    const char* type;  // null: no attribute
    std::vector<int> a, b;
    int code;
    std::vector<int> out;
  } kCases[] = {
      {nullptr, {1, 2, 3}, {1, 3, 2}, 0, {}},
      {"Softmax", {1, 2, 3}, {1, 3, 2}, 0, {}},
      {"QK", {7, 32, 128}, {1, 20, 32, 128}, -2, {}},
      {"QK", {1, 7, 32, 128}, {1, 20, 32, 128}, 0, {32, 7, 20}},
      {"QK", {1, 7, 32, 128}, {1, 20, 16, 128}, -2, {}},  // the cache holds other heads
      {"QK", {1, 7, 32, 128}, {1, 20, 32, 64}, -2, {}},
      {"QKV", {32, 7, 20}, {1, 20, 32, 128}, 0, {7, 32, 128}},
      {"QKV", {32, 7, 20}, {1, 21, 32, 128}, -2, {}},     // fewer probabilities than positions
      {"QKV", {32, 7, 20}, {1, 20, 8, 128}, -2, {}},
      {"NotTranspose", {2, 3, 4}, {2, 4, 5}, 0, {2, 3, 5}},
      {"NotTranspose", {2, 3, 4}, {2, 5, 4}, -2, {}},
      {"NotTranspose", {2, 3, 4}, {1, 4, 5}, -2, {}},     // fewer right matrices than left ones
      {"Transpose", {2, 3, 4}, {2, 5, 4}, 0, {2, 3, 5}},
      {"Transpose", {1, 2, 3, 4}, {1, 2, 5, 4}, -2, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type != nullptr ? c.type : "no type");
    nolktest::LLMOpHarness h(1);
    h.addInput(c.a);
    nolkllm::FeatureMap* b = h.addInput(c.b);
    nolkllm::FeatureMap* out = h.addOutput({2, 2});
    // A cache as large as the second input says, so that only the shapes decide.
    const std::vector<float> cache(static_cast<size_t>(nolkllm::elementCount(c.b)));
    feedCache(h, b, cache);
    if (c.type != nullptr) h.layer().attrs["type"].set_string_value(c.type);
    ASSERT_NE(h.create(kBatchMatMul), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), c.code);
    EXPECT_EQ(out->dims_, c.out);
    if (c.code != 0) {
      EXPECT_TRUE(log.contains(std::string("BatchMatMulLLMCPU ") + c.type + ": input shapes of ranks"))
          << log.dump();
    }
    if (c.code == 0 && c.out.empty()) {
      EXPECT_EQ(h.forward(), 0);  // a type naming no mode computes nothing
      EXPECT_EQ(h.read<uint8_t>(out, 1)[0], nolktest::LLMOpHarness::kOutputFill);
    }
  }
}

TEST(BatchMatMul, GenericProductsReadTheRightMatrixByAddress) {
  // Transposed: A rows (1, 2, 3), (4, 5, 6) times B rows (1, 0, 0), (0, 1, 0).
  const std::vector<float> b_t = {1, 0, 0, 0, 1, 0};
  // Plain, K = 1 and two batches: A [2, 1, 2] x B [2, 2, 3].
  const std::vector<float> b_plain = {1, 2, 3, 4, 5, 6, -1, 0, 1, 2, 2, 2};
  const struct {
    const char* type;
    std::vector<int> a, b;
    std::vector<float> a_values;
    const std::vector<float>* b_values;
    std::vector<float> expected;
  } kCases[] = {
      {"Transpose", {1, 2, 3}, {1, 2, 3}, {1, 2, 3, 4, 5, 6}, &b_t, {1, 2, 4, 5}},
      {"NotTranspose", {1, 3, 1}, {1, 1, 3}, {1, 2, -1}, &b_plain, {1, 2, 3, 2, 4, 6, -1, -2, -3}},
      {"NotTranspose", {2, 1, 2}, {2, 2, 3}, {1, 1, 2, -1}, &b_plain, {5, 7, 9, -4, -2, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* a = h.addInput(c.a);
    nolkllm::FeatureMap* b = h.addInput(c.b);
    nolkllm::FeatureMap* out = h.addOutput({1});
    h.layer().attrs["type"].set_string_value(c.type);
    h.setInput(a, c.a_values);
    feedCache(h, b, *c.b_values);
    ASSERT_NE(h.create(kBatchMatMul), nullptr);
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(h.read<float>(out), c.expected);
  }
}

TEST(BatchMatMul, ScaleAttribute) {
  // One query row of 4 heads (D 4) against 3 cached positions: the attribute's float, 1 when absent,
  // 0 when it holds another kind.
  const int H = 4, D = 4, L = 3;
  const std::vector<float> queries = randomFloats(H * D, -1.0f, 1.0f, 1);
  const std::vector<float> keys = randomFloats(L * H * D, -1.0f, 1.0f, 2);
  for (int kind = 0; kind < 3; ++kind) {
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* q = h.addInput({1, 1, H, D});
    nolkllm::FeatureMap* k = h.addInput({1, L, H, D});
    nolkllm::FeatureMap* out = h.addOutput({1});
    h.layer().attrs["type"].set_string_value("QK");
    if (kind == 1) h.layer().attrs["scale"].set_float_value(0.5f);
    if (kind == 2) h.layer().attrs["scale"].set_int_value(1);
    const float scale = kind == 0 ? 1.0f : kind == 1 ? 0.5f : 0.0f;
    h.setInput(q, queries);
    feedCache(h, k, keys);
    ASSERT_NE(h.create(kBatchMatMul), nullptr);
    ASSERT_EQ(h.run(), 0);
    const std::vector<float> got = h.read<float>(out);
    for (int hd = 0; hd < H; ++hd) {
      for (int p = 0; p < L; ++p) {
        double dot = 0.0;
        for (int d = 0; d < D; ++d) dot += double(queries[hd * D + d]) * keys[(p * H + hd) * D + d];
        EXPECT_NEAR(got[hd * L + p], scale * dot, 1e-6) << kind << ": " << hd << "," << p;
      }
    }
  }
}

TEST(BatchMatMul, CostTimeLinesComeFromTheFirstRepetitionOnly) {
  // A single-row step regroups nothing, so its transposition time is 0. The fp32 leaf warns; the fp16
  // leaf writes debug lines, seen at log level 1 only.
  const std::vector<float> keys(3 * 4 * 4, 1.0f);
  const std::vector<uint16_t> half_keys = toHalves(keys);
  const struct {
    int data_type, level, priority;
    const char* name;
  } kLeaves[] = {{1, 3, ANDROID_LOG_WARN, "FP32"}, {2, 1, ANDROID_LOG_DEBUG, "FP16"}, {2, 2, 0, "FP16"}};
  for (const auto& leaf : kLeaves) {
    if (leaf.data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    for (int op_index : {0, 1}) {
      SCOPED_TRACE(testing::Message() << leaf.name << " level " << leaf.level << " op index " << op_index);
      nolktest::NolkLogLevel level(leaf.level);
      nolktest::LLMOpHarness h(leaf.data_type);
      nolkllm::FeatureMap* q = h.addInput({1, 1, 4, 4});
      nolkllm::FeatureMap* k = h.addInput({1, 3, 4, 4});
      h.addOutput({1});
      h.layer().attrs["type"].set_string_value("QK");
      h.layer().llm_op_index = op_index;
      if (leaf.data_type == 1) {
        h.setInput(q, std::vector<float>(16, 1.0f));
      } else {
        h.setInput(q, toHalves(std::vector<float>(16, 1.0f)));
      }
      const void* key_data = leaf.data_type == 1 ? static_cast<const void*>(keys.data()) : half_keys.data();
      feedCache(h, k, key_data, keys.size() * (leaf.data_type == 1 ? 4 : 2));
      ASSERT_NE(h.create(kBatchMatMul), nullptr);
      nolktest::LogCapture log;
      ASSERT_EQ(h.run(), 0);
      const int expected = op_index == 0 && leaf.priority != 0 ? 1 : 0;
      const std::string prefix = std::string("BatchMatMulLLMCPU") + leaf.name;
      int cost = 0, transpose = 0;
      for (const nolktest::LogLine& line : log.lines()) {
        if (line.priority != leaf.priority) continue;
        cost += line.text.find(prefix + " cost time : ") != std::string::npos ? 1 : 0;
        transpose += line.text.find(prefix + " transpose3d cost time : 0 us\n") != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(cost, expected) << log.dump();
      EXPECT_EQ(transpose, expected) << log.dump();
    }
  }
}

// Generic products in the fp16 leaf round every term: 3000 ones sum to 2048 (2048 + 1 is 2048 in fp16).
TEST(BatchMatMulFP16, NotTransposeStopsALongSumOfOnesAt2048) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  const int K = 3000;
  const std::vector<uint16_t> ones = toHalves(std::vector<float>(2 * K, 1.0f));
  nolktest::LLMOpHarness h(2);
  nolkllm::FeatureMap* a = h.addInput({1, 1, K});
  nolkllm::FeatureMap* b = h.addInput({1, K, 2});
  nolkllm::FeatureMap* out = h.addOutput({1});
  h.layer().attrs["type"].set_string_value("NotTranspose");
  h.setInput(a, std::vector<uint16_t>(ones.begin(), ones.begin() + K));
  feedCache(h, b, ones);
  ASSERT_NE(h.create(kBatchMatMul), nullptr);
  ASSERT_EQ(h.run(), 0);
  ASSERT_EQ(out->dims_, (std::vector<int>{1, 1, 2}));
  for (uint16_t y : h.read<uint16_t>(out)) EXPECT_EQ(halfToFloat(y), 2048.0f);
}

// A step without rows (a host may send none) gives empty scores and outputs and writes nothing.
TEST(BatchMatMul, AStepWithoutRowsWritesNothing) {
  const int H = 4, D = 32, past = 5;
  for (const int data_type : {1, 2}) {
    if (data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    SCOPED_TRACE(data_type);
    const FilledCache cache(data_type, past, 0, H, D, randomFloats(past * H * D, -1.0f, 1.0f, 9, data_type == 2));
    ASSERT_EQ(cache.shape(), (std::vector<int>{1, past, H, D}));
    for (const bool scores : {true, false}) {
      nolktest::LLMOpHarness h(data_type, 3);
      h.addInput(scores ? std::vector<int>{1, 0, H, D} : std::vector<int>{H, 0, past});
      nolkllm::FeatureMap* c = h.addInput(cache.shape());
      nolkllm::FeatureMap* out = h.addOutput({1});
      h.layer().attrs["type"].set_string_value(scores ? "QK" : "QKV");
      cache.feed(h, c);
      ASSERT_NE(h.create(kBatchMatMul), nullptr);
      ASSERT_EQ(h.run(), 0);
      EXPECT_EQ(out->dims_, scores ? (std::vector<int>{H, 0, past}) : (std::vector<int>{0, H, D}));
      const nolkllm::MemBlock* block = out->memBlock();
      const auto* bytes = static_cast<const uint8_t*>(block->data_);
      const size_t size = static_cast<size_t>(block->size_) * block->elem_size_;
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], nolktest::LLMOpHarness::kOutputFill) << "byte " << i;
    }
  }
}

TEST(BatchMatMul, ForwardNeedsAResizeAndAnAddress) {
  const std::vector<float> keys(2 * 4 * 4, 1.0f);
  {
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* q = h.addInput({1, 2, 4, 4});
    nolkllm::FeatureMap* k = h.addInput({1, 2, 4, 4});
    h.addOutput({1});
    h.layer().attrs["type"].set_string_value("QK");
    h.setInput(q, std::vector<float>(32, 1.0f));
    feedCache(h, k, keys);
    ASSERT_NE(h.create(kBatchMatMul), nullptr);
    ASSERT_EQ(h.run(), 0);
    nolktest::LogCapture log;
    EXPECT_EQ(h.forward(), -2);  // the first forward released the scratch
    EXPECT_TRUE(log.contains("BatchMatMulLLMCPUFP32 QK: no successful resize before this forward.")) << log.dump();
  }
  {
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* q = h.addInput({1, 1, 4, 4});
    nolkllm::FeatureMap* k = h.addInput({1, 2, 4, 4});
    h.addOutput({1});
    h.layer().attrs["type"].set_string_value("QK");
    h.setInput(q, std::vector<float>(16, 1.0f));
    feedCache(h, k, keys);
    h.setInput(k, std::vector<uint64_t>{0});
    ASSERT_NE(h.create(kBatchMatMul), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.run(), -2);
    EXPECT_TRUE(log.contains("BatchMatMulLLMCPUFP32: the second input holds no matrix address.")) << log.dump();
  }
  {
    // K = 0: the right matrix [1, 0, 3] has no room for an address.
    nolktest::LLMOpHarness h(1);
    h.addInput({1, 2, 0});
    h.runtime().kv_caches_.add(h.addInput({1, 0, 3}), 0, keys.data(), keys.size() * sizeof(float));
    h.addOutput({1});
    h.layer().attrs["type"].set_string_value("NotTranspose");
    ASSERT_NE(h.create(kBatchMatMul), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.run(), -2);
    EXPECT_TRUE(log.contains("the second input holds no matrix address.")) << log.dump();
  }
  {
    nolktest::LLMOpHarness h(1);
    h.addInput({1, 1, 4, 4});
    h.addOutput({1});
    nolktest::LogCapture log;
    nolkllm::Operator* op = h.create(kBatchMatMul);
    ASSERT_NE(op, nullptr);
    EXPECT_FALSE(op->valid());
    EXPECT_TRUE(log.contains("BatchMatMulLLMCPU needs two inputs and an output, got 1 and 1.")) << log.dump();
  }
}

// The second input's first bytes are taken as an address only when a cache of the net registered that
// buffer for the input, and only when it holds the whole second matrix; the queries of "QK" must be
// there too. Before, each of these read through or past what it was given.
TEST(BatchMatMul, OnlyARegisteredCacheLargeEnoughIsRead) {
  const std::vector<float> values = {1, 2, 3, 4};  // read as an address: 0x400000003f800000
  const int H = 2, D = 4;
  const FilledCache cache(1, 0, 2, H, D, randomFloats(2 * H * D, -1.0f, 1.0f, 5));  // room for 5 positions
  const struct {
    const char* name;
    const char* type;
    std::vector<int> a, b;
    int feed;  // 0 the values only, 1 the filled cache, 2 the values with the cache registered
    int resize_code, forward_code;
    const char* message;
  } kCases[] = {
      {"an ordinary tensor, transposed", "Transpose", {1, 2, 2}, {1, 2, 2}, 0, -2, 0,
       "BatchMatMulLLMCPU Transpose: the second input [m1] is not the output of a cache of this net."},
      {"an ordinary tensor, plain", "NotTranspose", {1, 2, 2}, {1, 2, 2}, 0, -2, 0, "is not the output of a cache"},
      {"an ordinary tensor as keys", "QK", {1, 1, 1, 2}, {1, 2, 1, 2}, 0, -2, 0, "is not the output of a cache"},
      {"an ordinary tensor as values", "QKV", {1, 1, 2}, {1, 2, 1, 2}, 0, -2, 0, "is not the output of a cache"},
      {"another address than the registered one", "Transpose", {1, 2, 2}, {1, 2, 2}, 2, 0, -2,
       "BatchMatMulLLMCPUFP32: the second input holds no address of a cache of this net."},
      {"more positions than the cache holds", "QK", {1, 1, H, D}, {1, 6, H, D}, 1, -2, 0,
       "BatchMatMulLLMCPU QK: the product reads 6 x 2 x 4 values of the cache behind [m1], which holds 160 bytes."},
      {"more positions than the cache holds, values", "QKV", {H, 1, 6}, {1, 6, H, D}, 1, -2, 0,
       "the product reads 6 x 2 x 4 values of the cache behind [m1], which holds 160 bytes."},
      {"a product larger than the cache", "Transpose", {5, 1, 8}, {5, 2, 8}, 1, -2, 0,
       "the product reads 5 x 8 x 2 values of the cache behind [m1], which holds 160 bytes."},
      {"the whole cache", "Transpose", {5, 1, 8}, {5, 1, 8}, 1, 0, 0, nullptr},
      {"queries of batch 0", "QK", {0, 7, H, D}, {1, 2, H, D}, 1, -2, 0,
       "BatchMatMulLLMCPU QK: the first input [m0] holds fewer than 7 x 2 x 4 values."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* a = h.addInput(c.a);
    nolkllm::FeatureMap* b = h.addInput(c.b);
    a->name_ = "m0";
    b->name_ = "m1";
    h.addOutput({1});
    h.layer().attrs["type"].set_string_value(c.type);
    h.setInput(a, std::vector<float>(static_cast<size_t>(nolkllm::elementCount(c.a)), 1.0f));
    if (c.feed == 1) {
      cache.feed(h, b);
    } else {
      h.setInput(b, values);
      if (c.feed == 2) h.runtime().kv_caches_.add(b, 0, values.data(), 1 << 20);
    }
    ASSERT_NE(h.create(kBatchMatMul), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), c.resize_code);
    if (c.resize_code == 0) {
      EXPECT_EQ(h.forward(), c.forward_code);
    }
    if (c.message != nullptr) {
      EXPECT_EQ(log.count(c.message), 1) << log.dump();
    }
  }
}

TEST(BatchMatMul, OtherDataTypesAreRefused) {
  for (int data_type : {3, 6}) {
    nolktest::LLMOpHarness h(data_type);
    h.addInput({1, 1, 4, 4});
    h.addInput({1, 1, 4, 4});
    h.addOutput({1});
    nolktest::LogCapture log;
    EXPECT_EQ(h.create(kBatchMatMul), nullptr);
    EXPECT_TRUE(log.contains("BatchMatMulLLMCPUCreator do not support " + std::to_string(data_type) + " type yet."))
        << log.dump();
  }
}

}  // namespace
