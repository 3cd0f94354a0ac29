// The small llama-style decoder through the exported instance on the CPU engine (fp32 net, float
// weights): prefill and greedy decode against a double reference, chunking invariance, cache capacity
// and per-repetition weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nolk_instance.h"
#include "tests/e2e/reference_decoder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tools/llm_fixture_gen/decoder_fixture.h"

namespace {

using nolkfixture::DecoderConfig;
using nolkfixture::DecoderWeights;

const DecoderConfig kConfig;

DecoderConfig q4Config() {
  DecoderConfig c;
  c.q4_linears = true;
  return c;
}
const DecoderConfig kQ4Config = q4Config();

const DecoderWeights& weights(const DecoderConfig& config = kConfig) {
  static const DecoderWeights w = nolkfixture::makeDecoderWeights(kConfig);
  static const DecoderWeights q4 = nolkfixture::makeDecoderWeights(kQ4Config);
  return config.q4_linears ? q4 : w;
}

// Builds the decoder from files on disk; returns createNeuralNetwork's code.
int build(NolkLLMInstance& instance, const std::vector<int>& layer_order = {}, const DecoderConfig& fixture = kConfig,
          int compute_type = 0) {
  static int serial = 0;
  const std::string tag = std::to_string(serial++);
  const std::string model =
      nolktest::writeScratchFile("decoder" + tag + ".pb", nolkfixture::decoderModel(fixture, layer_order));
  const std::string weights_path =
      nolktest::writeScratchFile("decoder" + tag + ".bin", nolkfixture::decoderWeightsFile(fixture, weights(fixture)));
  const char* weights_files[] = {weights_path.c_str()};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.power_mode = -1;
  config.num_threads = 4;
  config.data_type = nolkllm::DATA_TYPE_FP32;
  config.llm_compute_type = compute_type;
  config.max_seq_len = kConfig.max_seq_len;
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

// One step; the logits of every token.
std::vector<float> run(NolkLLMInstance& instance, const std::vector<int>& ids, int n_past) {
  std::vector<float> logits(ids.size() * kConfig.vocab, NAN);
  EXPECT_EQ(feed(instance, ids, n_past), 0);
  EXPECT_EQ(instance.forward(), 0);
  EXPECT_EQ(instance.getOutput("logits", logits.data()), 0);
  return logits;
}

template <typename T>
std::vector<T> lastRow(const std::vector<T>& logits) {
  return std::vector<T>(logits.end() - kConfig.vocab, logits.end());
}

template <typename T>
int argmax(const std::vector<T>& row) {
  return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

std::vector<int> promptIds(int n, unsigned salt) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(static_cast<int>((i * 37u + salt * 11u + 5u) % kConfig.vocab));
  return ids;
}

// Compares each logits row with the reference: max abs error within 1e-2 * (1 + max|ref|) (the engine
// takes Silu and exp from fp16 tables); returns the row's tolerance.
double expectRowsNear(const std::vector<float>& got, const std::vector<double>& ref, const std::string& what) {
  double tolerance = 0.0;
  for (size_t r = 0; r * kConfig.vocab < ref.size(); ++r) {
    double scale = 0.0, err = 0.0;
    for (int j = 0; j < kConfig.vocab; ++j) scale = std::max(scale, std::fabs(ref[r * kConfig.vocab + j]));
    for (int j = 0; j < kConfig.vocab; ++j) {
      err = std::max(err, std::fabs(got[r * kConfig.vocab + j] - ref[r * kConfig.vocab + j]));
    }
    tolerance = 1e-2 * (1.0 + scale);
    EXPECT_LE(err, tolerance) << what << " row " << r;
  }
  return tolerance;
}

// 4-bit weights on int8 activations: each row's cosine similarity with the reference is at least 0.995.
void expectRowsAligned(const std::vector<float>& got, const std::vector<double>& ref, const std::string& what) {
  for (size_t r = 0; r * kConfig.vocab < ref.size(); ++r) {
    double dot = 0.0, gg = 0.0, rr = 0.0;
    for (int j = 0; j < kConfig.vocab; ++j) {
      const double g = got[r * kConfig.vocab + j], x = ref[r * kConfig.vocab + j];
      dot += g * x;
      gg += g * g;
      rr += x * x;
    }
    EXPECT_GE(dot / std::sqrt(gg * rr), 0.995) << what << " row " << r;
  }
}

// Greedy tokens must agree wherever the reference's top two are further apart than twice the tolerance.
void expectSameToken(const std::vector<float>& got, const std::vector<double>& ref_row, double tolerance,
                     const std::string& what) {
  std::vector<double> sorted = ref_row;
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  if (sorted[0] - sorted[1] > 2.0 * tolerance) {
    EXPECT_EQ(argmax(lastRow(got)), argmax(ref_row)) << what;
  }
}

TEST(DecoderE2E, PrefillAndGreedyDecodeFollowTheReference) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance), 0);
  nolktest::ReferenceDecoder reference(kConfig, weights());
  std::vector<int> ids = promptIds(12, 1);
  std::vector<float> got = run(instance, ids, 0);
  std::vector<double> ref = reference.step(ids, 0);
  double tolerance = expectRowsNear(got, ref, "prefill");
  expectSameToken(got, lastRow(ref), tolerance, "prefill");
  int n_past = static_cast<int>(ids.size());
  for (int t = 0; t < 8; ++t, ++n_past) {
    const std::vector<int> next{argmax(lastRow(ref))};  // both sides continue on the reference's token
    got = run(instance, next, n_past);
    ref = reference.step(next, n_past);
    tolerance = expectRowsNear(got, ref, "decode " + std::to_string(t));
    expectSameToken(got, ref, tolerance, "decode " + std::to_string(t));
  }
}

TEST(DecoderE2E, FourBitLinearsOnInt8ActivationsFollowTheReference) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, {}, kQ4Config, 6), 0);
  nolktest::ReferenceDecoder reference(kQ4Config, weights(kQ4Config));
  std::vector<int> ids = promptIds(12, 6);
  std::vector<float> got = run(instance, ids, 0);
  std::vector<double> ref = reference.step(ids, 0);
  expectRowsAligned(got, ref, "prefill");
  int n_past = static_cast<int>(ids.size());
  for (int t = 0; t < 8; ++t, ++n_past) {
    const std::vector<int> next{argmax(lastRow(ref))};
    got = run(instance, next, n_past);
    ref = reference.step(next, n_past);
    expectRowsAligned(got, ref, "decode " + std::to_string(t));
  }
}

// 40 tokens at once, as 8 + 32 and one by one give the same last logits (positions, cache offsets and
// the causal mask agree between step sizes).
TEST(DecoderE2E, ChunkingDoesNotChangeTheLastLogits) {
  const std::vector<int> ids = promptIds(40, 2);
  const std::vector<std::vector<int>> chunkings = {{40}, {8, 32}, std::vector<int>(40, 1)};
  std::vector<std::vector<float>> last;
  for (const std::vector<int>& sizes : chunkings) {
    NolkLLMInstance instance;
    ASSERT_EQ(build(instance), 0);
    int n_past = 0;
    std::vector<float> logits;
    for (int size : sizes) {
      logits = run(instance, std::vector<int>(ids.begin() + n_past, ids.begin() + n_past + size), n_past);
      n_past += size;
    }
    last.push_back(lastRow(logits));
  }
  for (size_t c = 1; c < last.size(); ++c) {
    for (int j = 0; j < kConfig.vocab; ++j) {
      EXPECT_NEAR(last[c][j], last[0][j], 1e-4 * (1.0 + std::fabs(last[0][j]))) << "chunking " << c << " logit " << j;
    }
  }
}

// Stepping back: 5 new tokens at n_past 5 after a prefill of 10 overwrite the caches from position 5 on,
// as a fresh prefill of the changed sequence would have written them.
TEST(DecoderE2E, RewindingOverwritesTheCachesFromNPast) {
  std::vector<int> ids = promptIds(10, 7);
  const std::vector<int> tail = promptIds(5, 8);
  NolkLLMInstance rewound, fresh;
  ASSERT_EQ(build(rewound), 0);
  ASSERT_EQ(build(fresh), 0);
  run(rewound, ids, 0);
  const std::vector<float> a = lastRow(run(rewound, tail, 5));
  std::copy(tail.begin(), tail.end(), ids.begin() + 5);
  const std::vector<float> b = lastRow(run(fresh, ids, 0));
  for (int j = 0; j < kConfig.vocab; ++j) EXPECT_NEAR(a[j], b[j], 1e-4 * (1.0 + std::fabs(b[j]))) << j;
}

TEST(DecoderE2E, StepsPastTheCacheCapacityAreRefused) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance), 0);
  run(instance, promptIds(12, 3), 0);
  nolktest::LogCapture log;
  EXPECT_EQ(feed(instance, promptIds(5, 4), 60), -11);
  EXPECT_EQ(log.count("cache-llm-cpu::resize: sql + n_past_(60) exceeds max_sqlen_(64), not supported yet"), 1)
      << log.dump();
  EXPECT_EQ(feed(instance, promptIds(4, 4), 60), 0) << "exactly full is allowed";
}

// Identical layers would hide a repetition running the wrong layer's weights.
TEST(DecoderE2E, SwappingTwoLayersChangesTheLogits) {
  const std::vector<int> ids = promptIds(6, 5);
  NolkLLMInstance in_order, swapped;
  ASSERT_EQ(build(in_order), 0);
  ASSERT_EQ(build(swapped, {1, 0}), 0);
  const std::vector<float> a = run(in_order, ids, 0), b = run(swapped, ids, 0);
  double diff = 0.0;
  for (size_t j = 0; j < a.size(); ++j) diff = std::max(diff, static_cast<double>(std::fabs(a[j] - b[j])));
  EXPECT_GT(diff, 0.1);
}

}  // namespace
