// The small decoders through the exported instance on the CPU engine, against a double reference:
// llama and BLOOM, fp32 nets (float or 4-bit weights) and fp16 nets on both linear paths. Prefill and
// greedy decode, chunking invariance, cache capacity and per-repetition weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "nolk_instance.h"
#include "tests/e2e/reference_decoder.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_fixture/net_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tools/llm_fixture_gen/decoder_fixture.h"

namespace {

using nolkfixture::Architecture;
using nolkfixture::DecoderConfig;
using nolkfixture::DecoderWeights;

// How a variant's logits are held against the reference.
enum class Check {
  kNear,     // max abs error per row within `tolerance` * (1 + max|ref|)
  kAligned,  // cosine similarity per row at least 1 - `tolerance` (4-bit weights on int8 activations)
};

struct Variant {
  const char* name;
  DecoderConfig config;
  int compute_type;  // the engine's llm_compute_type
  Check check;
  double tolerance;
  bool last_row_only;  // a layout-0 lm_head writes the last row of a step only
  // Chunked runs agree within this tolerance: relative to each logit in fp32 nets (the same sums in
  // another order), to 1 + max|logit| in fp16 nets (one-row and four-row kernels round differently).
  double chunk_tolerance;
  bool fp16() const { return config.data_type == nolkllm::DATA_TYPE_FP16; }
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

DecoderConfig configOf(Architecture architecture, int data_type, int compute_type, bool q4) {
  DecoderConfig c;
  c.architecture = architecture;
  c.data_type = data_type;
  c.compute_type = compute_type;
  c.q4_linears = q4;
  if (architecture == Architecture::kBloom) {
    // Six heads: ALiBi's slopes beyond the largest power of two, and a head count not a multiple of 4.
    c.heads = 6;
    c.head_size = 32;
    c.ffn = 384;
  }
  return c;
}

// Tolerances: the engine takes Silu, GELU and exp from fp16 tables (1e-2); fp16 nets round every
// activation to fp16 (3e-2); 4-bit weights on int8 activations in an fp32 net: cosine similarity.
const Variant kFp32 = {"Fp32", configOf(Architecture::kLlama, 1, 0, false), 0, Check::kNear, 1e-2, false, 1e-4};
const Variant kFp16Rows = {"Fp16ActivationsFp16Rows", configOf(Architecture::kLlama, 2, 2, false), 2, Check::kNear,
                           3e-2, false, 3e-2};
const Variant kBloomFp32 = {"BloomFp32", configOf(Architecture::kBloom, 1, 0, false), 0, Check::kNear, 1e-2, false,
                            1e-4};
const Variant kVariants[] = {
    kFp32,
    {"Fp32FourBitInt8Activations", configOf(Architecture::kLlama, 1, 0, true), 6, Check::kAligned, 5e-3, false, 1e-4},
    {"Fp16Int8ActivationsLayouts2And0", configOf(Architecture::kLlama, 2, 6, true), 6, Check::kNear, 3e-2, true, 3e-2},
    {"Fp16ActivationsQuadFourBitAndInt8", configOf(Architecture::kLlama, 2, 2, true), 2, Check::kNear, 3e-2, false,
     3e-2},
    kFp16Rows,
    kBloomFp32,
    {"BloomFp16Rows", configOf(Architecture::kBloom, 2, 2, false), 2, Check::kNear, 3e-2, false, 3e-2},
};

// Builds the decoder from files on disk (`model_bytes`, or the fixture's description); returns
// createNeuralNetwork's code.
int build(NolkLLMInstance& instance, const Variant& v, const DecoderWeights& weights,
          const std::vector<int>& layer_order = {}, const std::string& model_bytes = "") {
  static int serial = 0;
  const std::string tag = std::to_string(serial++);
  const std::string model = nolktest::writeScratchFile(
      "decoder" + tag + ".pb", model_bytes.empty() ? nolkfixture::decoderModel(v.config, layer_order) : model_bytes);
  const std::string weights_path =
      nolktest::writeScratchFile("decoder" + tag + ".bin", nolkfixture::decoderWeightsFile(v.config, weights));
  const char* weights_files[] = {weights_path.c_str()};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.power_mode = -1;
  config.num_threads = 4;
  config.data_type = v.config.data_type;
  config.llm_compute_type = v.compute_type;
  config.max_seq_len = v.config.max_seq_len;
  config.llm_model_file = model.c_str();
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  return instance.createNeuralNetwork(config);
}

int feed(NolkLLMInstance& instance, const std::vector<int>& ids, int n_past) {
  int shape[] = {1, static_cast<int>(ids.size())};
  return instance.setInput("input_ids", ids.data(), shape, 2, static_cast<int>(4 * ids.size()), 0, 0, false, false,
                           n_past);
}

// One step; the logits of every token (fp16 nets give halves).
std::vector<float> run(NolkLLMInstance& instance, const Variant& v, const std::vector<int>& ids, int n_past) {
  const size_t count = ids.size() * v.config.vocab;
  std::vector<float> logits(count, NAN);
  EXPECT_EQ(feed(instance, ids, n_past), 0);
  EXPECT_EQ(instance.forward(), 0);
  if (!v.fp16()) {
    EXPECT_EQ(instance.getOutput("logits", logits.data()), 0);
    return logits;
  }
  std::vector<uint16_t> halves(count, 0x7e00);
  EXPECT_EQ(instance.getOutput("logits", halves.data()), 0);
  for (size_t i = 0; i < count; ++i) logits[i] = nolktest::halfToFloat(halves[i]);
  return logits;
}

template <typename T>
std::vector<T> lastRow(const std::vector<T>& logits, int vocab) {
  return std::vector<T>(logits.end() - vocab, logits.end());
}

template <typename T>
int argmax(const std::vector<T>& row) {
  return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

std::vector<int> promptIds(int n, unsigned salt, int vocab) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(static_cast<int>((i * 37u + salt * 11u + 5u) % vocab));
  return ids;
}

// Holds each compared logits row against the reference as the variant says; greedy tokens must agree
// wherever the reference's top two are further apart than twice the row's tolerance.
void expectFollowsReference(const Variant& v, const std::vector<float>& got, const std::vector<double>& ref,
                            const std::string& what) {
  const int V = v.config.vocab;
  const size_t rows = ref.size() / V;
  for (size_t r = v.last_row_only ? rows - 1 : 0; r < rows; ++r) {
    const float* g = &got[r * V];
    const double* x = &ref[r * V];
    double scale = 0.0, err = 0.0, dot = 0.0, gg = 0.0, xx = 0.0;
    for (int j = 0; j < V; ++j) {
      scale = std::max(scale, std::fabs(x[j]));
      err = std::max(err, std::fabs(g[j] - x[j]));
      dot += g[j] * x[j];
      gg += static_cast<double>(g[j]) * g[j];
      xx += x[j] * x[j];
    }
    if (v.check == Check::kAligned) {
      EXPECT_GE(dot / std::sqrt(gg * xx), 1.0 - v.tolerance) << what << " row " << r;
      continue;
    }
    const double tolerance = v.tolerance * (1.0 + scale);
    EXPECT_LE(err, tolerance) << what << " row " << r;
    std::vector<double> sorted(x, x + V);
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    if (sorted[0] - sorted[1] > 2.0 * tolerance) {
      EXPECT_EQ(argmax(std::vector<float>(g, g + V)), argmax(std::vector<double>(x, x + V))) << what << " row " << r;
    }
  }
}

class DecoderE2E : public testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (GetParam().fp16() && !nolkllm::cpuHasFp16Arith()) {
      GTEST_SKIP() << "the fp16 net needs half-precision arithmetic, which this core lacks";
    }
  }
};

// A 12-token prompt (longer than 4: the ids are 4 bytes each in any net), then 20 greedy steps; both
// sides continue on the reference's token.
TEST_P(DecoderE2E, PrefillAndGreedyDecodeFollowTheReference) {
  const Variant& v = GetParam();
  const DecoderWeights weights = nolkfixture::makeDecoderWeights(v.config);
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, v, weights), 0);
  nolktest::ReferenceDecoder reference(v.config, weights);
  const std::vector<int> ids = promptIds(12, 1, v.config.vocab);
  std::vector<double> ref = reference.step(ids, 0);
  expectFollowsReference(v, run(instance, v, ids, 0), ref, "prefill");
  int n_past = static_cast<int>(ids.size());
  for (int t = 0; t < 20; ++t, ++n_past) {
    const std::vector<int> next{argmax(lastRow(ref, v.config.vocab))};
    ref = reference.step(next, n_past);
    expectFollowsReference(v, run(instance, v, next, n_past), ref, "decode " + std::to_string(t));
  }
}

// 40 tokens at once, as 8 + 32 and one by one give the same last logits (positions, cache offsets and
// the causal mask agree between step sizes).
TEST_P(DecoderE2E, ChunkingDoesNotChangeTheLastLogits) {
  const Variant& v = GetParam();
  const int V = v.config.vocab;
  const DecoderWeights weights = nolkfixture::makeDecoderWeights(v.config);
  const std::vector<int> ids = promptIds(40, 2, V);
  const std::vector<std::vector<int>> chunkings = {{40}, {8, 32}, std::vector<int>(40, 1)};
  std::vector<std::vector<float>> last;
  for (const std::vector<int>& sizes : chunkings) {
    NolkLLMInstance instance;
    ASSERT_EQ(build(instance, v, weights), 0);
    int n_past = 0;
    std::vector<float> logits;
    for (int size : sizes) {
      logits = run(instance, v, std::vector<int>(ids.begin() + n_past, ids.begin() + n_past + size), n_past);
      n_past += size;
    }
    last.push_back(lastRow(logits, V));
  }
  double scale = 0.0;
  for (float x : last[0]) scale = std::max(scale, static_cast<double>(std::fabs(x)));
  for (size_t c = 1; c < last.size(); ++c) {
    for (int j = 0; j < V; ++j) {
      const double tolerance = v.chunk_tolerance * (1.0 + (v.fp16() ? scale : std::fabs(last[0][j])));
      EXPECT_NEAR(last[c][j], last[0][j], tolerance) << "chunking " << c << " logit " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, DecoderE2E, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Without half-precision arithmetic the fp16 leaves refuse at creation: the build fails with a code
// rather than faulting later on an illegal instruction.
TEST(DecoderE2EFp16, ACoreWithoutHalfPrecisionArithmeticRefusesTheFp16Net) {
  if (nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "this core has half-precision arithmetic";
  NolkLLMInstance instance;
  EXPECT_NE(build(instance, kFp16Rows, nolkfixture::makeDecoderWeights(kFp16Rows.config)), 0);
}

// The BLOOM decoder with its ALiBi scores declared four-dimensional: the operator is invalid, so the
// build fails instead of running on a shape it cannot read.
TEST(DecoderE2EBloom, AFourDimensionalAlibiFailsTheBuild) {
  const Variant& v = kBloomFp32;
  LLMNolkModel::NetMirn model;
  ASSERT_TRUE(model.ParseFromString(nolkfixture::decoderModel(v.config)));
  int changed = 0;
  for (LLMNolkModel::LayerParam& layer : *model.mutable_sub_graph(1)->mutable_layer()) {
    if (layer.name() != "alibi") continue;
    (*layer.mutable_attr())["output_shape"] = nolktest::shapeAttr({1, v.config.heads, 1, 1});
    ++changed;
  }
  ASSERT_EQ(changed, 1);
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  EXPECT_NE(build(instance, v, nolkfixture::makeDecoderWeights(v.config), {}, model.SerializeAsString()), 0);
  EXPECT_TRUE(log.contains("Func: ALiBiLLMCPU() --- bottom.dimSize(3) or top.dimSize(4) is not 3")) << log.dump();
}

const DecoderWeights& fp32Weights() {
  static const DecoderWeights w = nolkfixture::makeDecoderWeights(kFp32.config);
  return w;
}

// Stepping back: 5 new tokens at n_past 5 after a prefill of 10 overwrite the caches from position 5 on,
// as a fresh prefill of the changed sequence would have written them.
TEST(DecoderE2EFp32, RewindingOverwritesTheCachesFromNPast) {
  const int V = kFp32.config.vocab;
  std::vector<int> ids = promptIds(10, 7, V);
  const std::vector<int> tail = promptIds(5, 8, V);
  NolkLLMInstance rewound, fresh;
  ASSERT_EQ(build(rewound, kFp32, fp32Weights()), 0);
  ASSERT_EQ(build(fresh, kFp32, fp32Weights()), 0);
  run(rewound, kFp32, ids, 0);
  const std::vector<float> a = lastRow(run(rewound, kFp32, tail, 5), V);
  std::copy(tail.begin(), tail.end(), ids.begin() + 5);
  const std::vector<float> b = lastRow(run(fresh, kFp32, ids, 0), V);
  for (int j = 0; j < V; ++j) EXPECT_NEAR(a[j], b[j], 1e-4 * (1.0 + std::fabs(b[j]))) << j;
}

TEST(DecoderE2EFp32, StepsPastTheCacheCapacityAreRefused) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, kFp32, fp32Weights()), 0);
  run(instance, kFp32, promptIds(12, 3, kFp32.config.vocab), 0);
  nolktest::LogCapture log;
  EXPECT_EQ(feed(instance, promptIds(5, 4, kFp32.config.vocab), 60), -11);
  EXPECT_EQ(log.count("cache-llm-cpu::resize: sql + n_past_(60) exceeds max_sqlen_(64), not supported yet"), 1)
      << log.dump();
  EXPECT_EQ(feed(instance, promptIds(4, 4, kFp32.config.vocab), 60), 0) << "exactly full is allowed";
}

// Identical layers would hide a repetition running the wrong layer's weights.
TEST(DecoderE2EFp32, SwappingTwoLayersChangesTheLogits) {
  const std::vector<int> ids = promptIds(6, 5, kFp32.config.vocab);
  NolkLLMInstance in_order, swapped;
  ASSERT_EQ(build(in_order, kFp32, fp32Weights()), 0);
  ASSERT_EQ(build(swapped, kFp32, fp32Weights(), {1, 0}), 0);
  const std::vector<float> a = run(in_order, kFp32, ids, 0), b = run(swapped, kFp32, ids, 0);
  double diff = 0.0;
  for (size_t j = 0; j < a.size(); ++j) diff = std::max(diff, static_cast<double>(std::fabs(a[j] - b[j])));
  EXPECT_GT(diff, 0.1);
}

}  // namespace
