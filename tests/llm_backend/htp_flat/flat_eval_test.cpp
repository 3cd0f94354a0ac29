// Evaluation of the flat sets (inputs written, requantisation between parts, logits read back, cache
// re-ordered) with a recording front whose hook plays the models' outputs; and the re-ordering itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "llm_backend/htp/rope_table.h"
#include "tests/llm_backend/htp_flat/flat_test_support.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;

// Views a buffer as 16-bit words, the element type of the int16 models' tensors.
uint16_t* words(IonBuffer& b) { return static_cast<uint16_t*>(b.getPtr()); }

// Clamps to 0..65535 before narrowing: for example, 70000 gives 65535 and -3 gives 0.
uint16_t saturated(float v) { return static_cast<uint16_t>(std::min(65535.0f, std::max(0.0f, v))); }

bool model_is(const npu_sim::FlatCall& call, const char* part) {
  // Matches only model executions whose model path contains the part name, such as "_head_".
  return call.fn == "nolk_npu_excute_common_usefd" && call.model.find(part) != std::string::npos;
}

// Byte of position p, channel c of head h in layer l before a re-ordering.
uint8_t pattern(int l, int h, int p, int c) { return static_cast<uint8_t>(1 + h * 7 + p * 3 + c + l * 11); }

// Writes the pattern into both the K and V buffer of every layer, in layout {heads, positions,
// dim} with byte index (h * positions + p) * dim + c.
void fill_cache(kv_cache& cache, int heads, int positions, int dim) {
  for (int l = 0; l < cache.n_layer; ++l)
    for (IonBuffer* buf : {&cache.k_cache_[l], &cache.v_cache_[l]}) {
      auto* d = static_cast<uint8_t*>(buf->getPtr());
      for (int h = 0; h < heads; ++h)
        for (int p = 0; p < positions; ++p)
          for (int c = 0; c < dim; ++c) d[(h * positions + p) * dim + c] = pattern(l, h, p, c);
    }
}

// True when every layer holds, in layout {heads, to_positions, dim}, the rows src .. src + n - 1 of the
// pattern at dst .. dst + n - 1 and zeros elsewhere.
bool moved(kv_cache& cache, int heads, int to_positions, int dim, int dst, int src, int n) {
  for (int l = 0; l < cache.n_layer; ++l)
    for (IonBuffer* buf : {&cache.k_cache_[l], &cache.v_cache_[l]}) {
      auto* d = static_cast<uint8_t*>(buf->getPtr());
      for (int h = 0; h < heads; ++h)
        for (int p = 0; p < to_positions; ++p)
          for (int c = 0; c < dim; ++c) {
            // For example, with dst 3 and src 1, position 3 must hold pattern row 1, position 4
            // row 2, and every other position zeros.
            uint8_t want = p >= dst && p < dst + n ? pattern(l, h, p - dst + src, c) : 0;
            if (d[(h * to_positions + p) * dim + c] != want) return false;
          }
    }
  return true;
}

TEST_F(FlatApi, MultiModelPromptEvaluation) {
  kv_cache cache = per_layer_cache(2, 32, 128, 1304);
  fill_cache(cache, 32, 1304, 128);
  prompt_model_set set;
  ASSERT_EQ(nolk_htp_load_prompt_multi_model(&set, &cache, kFlatModelDir.c_str(), {1, 4, 8}, 0), 1);
  auto& b = set.buffers;
  const int N = 3, n_logits = 6;
  uint16_t decoder0_in = 0, decoder0_in_low = 1, decoder1_in = 0, tail_in = 0;
  // The hook runs on each flat call. It writes each part's output into the shared buffers and
  // records the input the next part received after requantisation.
  npu_sim::set_flat_call_hook([&](const npu_sim::FlatCall& call) {
    if (model_is(call, "_head_")) {
      words(b[kHeadOut])[0] = 13304;
      words(b[kHeadOut])[1] = 5;  // below the offset: saturates at 0
    } else if (model_is(call, "_decoder0_")) {
      decoder0_in = words(b[kDecoder0In])[0];
      decoder0_in_low = words(b[kDecoder0In])[1];
      // This is 100 steps above 26859. Decoder1 is expected to receive it as 26832 + 97, that is,
      // 100 x 0.96596384 = 96.6, rounded.
      words(b[kDecoder0Out])[0] = 26859 + 100;
    } else if (model_is(call, "_decoder1_")) {
      decoder1_in = words(b[kDecoder1In])[0];
      // This is 1000 above 6453, which the tail should see as 5791 + 998, since 1000 x 0.99826086
      // = 998.3 rounds to 998.
      words(b[kDecoder1Out])[0] = 6453 + 1000;
    } else if (model_is(call, "_tail_")) {
      tail_in = words(b[kHeadOut])[0];
      // Only row N - 1 is written, because the returned logits come from the last prompt position.
      // 38595 acts as the zero point, so logit i is 10 i x 0.001263.
      for (int i = 0; i < n_logits; ++i) words(b[kPromptLogits])[(N - 1) * n_logits + i] = 38595 + 10 * i;
    }
  });
  const int32_t ids[N] = {11, 22, 33};
  std::vector<float> logits(n_logits);
  nolktest::LogCapture log;
  ASSERT_EQ(nolk_htp_multi_model_eval_prompt(&set, &cache, ids, &logits, {1, 4, 8}, N, 0, n_logits), 1)
      << log.dump();
  // The hook is cleared so that later calls in this test run without it.
  npu_sim::set_flat_call_hook(nullptr);

  Strings runs;
  for (const auto& c : calls_of("nolk_npu_excute_common_usefd")) runs.push_back(c.model.substr(kFlatModelDir.size()));
  // The four parts run once each, in the order head, decoder0, decoder1, tail.
  EXPECT_EQ(runs, (Strings{"/libzelkllama_5w_v4_input_1300_head_sim_int16.serialized.bin",
                           "/libzelkllama_5w_v4_input_1300_decoder0_sim_int16.serialized.bin",
                           "/libzelkllama_5w_v4_input_1300_decoder1_sim_int16.serialized.bin",
                           "/libzelkllama_5w_v4_input_1300_tail_sim_int16.serialized.bin"}));
  EXPECT_EQ(std::memcmp(b[kPromptIds].getPtr(), ids, sizeof ids), 0);
  // Causal 16-bit mask: open 65535, masked 0; rows from N on all open. The copy is identical.
  const uint16_t* mask = words(b[kPromptMask]);
  auto at = [&](int r, int c) { return mask[r * 1304 + c]; };
  EXPECT_EQ(at(0, 0), 65535);
  EXPECT_EQ(at(0, 1), 0);
  EXPECT_EQ(at(2, 2), 65535);
  EXPECT_EQ(at(2, 3), 0);
  EXPECT_EQ(at(2, 1303), 0);
  EXPECT_EQ(at(3, 1303), 65535);
  // 3400832 bytes is 1304 x 1304 x 2, the whole 16-bit mask.
  EXPECT_EQ(std::memcmp(b[kPromptMask].getPtr(), b[kPromptMaskCopy].getPtr(), 3400832), 0);
  // Requantisation between the parts.
  EXPECT_EQ(decoder0_in, 13304 - 13299 + 13290);
  EXPECT_EQ(decoder0_in_low, 0);
  EXPECT_EQ(decoder1_in, 26832 + 97);  // round(100 x 0.96596384)
  EXPECT_EQ(tail_in, 5791 + 998);      // round(1000 x 0.99826086)
  for (int i = 0; i < n_logits; ++i) EXPECT_FLOAT_EQ(logits[i], 10 * i * 0.001263f) << i;
  // The N prompt positions end at the right of the 1024-position window.
  EXPECT_TRUE(moved(cache, 32, 1024, 128, 1024 - N, 0, N));
  EXPECT_TRUE(log.contains("nolk_htp_multi_model_eval_prompt: N(3), n_past(0), n_logits(6)"));
  EXPECT_TRUE(log.contains("reorder: reorder cache form (32, 1304, 128) to (32, 1024, 128)"));

  // A failing part is named by its index.
  npu_sim::set_flat_call_hook([](const npu_sim::FlatCall& call) {
    // This arms a failure with errno 2 while the head runs, so the next execution fails. That
    // execution is decoder0, which the log names as handle[1].
    if (model_is(call, "_head_")) npu_sim::fail_next("excute_common", 1, 2);
  });
  log.clear();
  // A part failing makes the whole evaluation return 0.
  EXPECT_EQ(nolk_htp_multi_model_eval_prompt(&set, &cache, ids, &logits, {1, 4, 8}, N, 0, n_logits), 0);
  npu_sim::set_flat_call_hook(nullptr);
  EXPECT_EQ(error_lines(log), (Strings{"bloom_eval_internal: nolk_npu_excute_common failed, errno: 2",
                                       "nolk_htp_multi_model_eval_prompt: nolk_npu_exe_single model->handle[1] "
                                       "failed"}));
}

TEST_F(FlatApi, SingleModelPromptEvaluation) {
  kv_cache cache = per_layer_cache(1, 32, 128, 1304);
  fill_cache(cache, 32, 1304, 128);
  single_model_set set;
  ASSERT_EQ(nolk_htp_load_prompt_single_model(&set, &cache, kFlatModelDir.c_str(), 4, 0), 1);
  auto& b = set.buffers;
  npu_sim::set_flat_call_hook([&](const npu_sim::FlatCall& call) {
    if (call.fn != "nolk_npu_excute_common_usefd") return;
    // Only row 1 is written, the last of the two prompt positions; 38595 - i maps to logit -i x
    // 0.001263.
    for (int i = 0; i < 4; ++i) words(b[kSingleLogits])[1 * 4 + i] = 38595 - i;
  });
  const int32_t ids[2] = {5, 6};
  std::vector<float> logits(4);
  nolktest::LogCapture log;
  ASSERT_EQ(nolk_htp_single_model_prompt_eval(&set, &cache, ids, &logits, 2, 4), 1) << log.dump();
  npu_sim::set_flat_call_hook(nullptr);
  const uint16_t* mask = words(b[kSingleMask]);
  EXPECT_EQ(mask[0], 65535);
  EXPECT_EQ(mask[1], 4);  // -200 / 0.003052 rounds to -65531
  EXPECT_EQ(mask[1304 + 1], 65535);
  // Row 2 lies past the two prompt rows, so it is open up to the last column.
  EXPECT_EQ(mask[2 * 1304 + 1303], 65535);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(logits[i], -i * 0.001263f);
  // The two prompt positions land right-aligned, at 1022 and 1023 of the 1024-position window.
  EXPECT_TRUE(moved(cache, 32, 1024, 128, 1022, 0, 2));

  // Makes the single model's execution fail with errno 3.
  npu_sim::fail_next("excute_common", 1, 3);
  log.clear();
  EXPECT_EQ(nolk_htp_single_model_prompt_eval(&set, &cache, ids, &logits, 2, 4), 0);
  EXPECT_EQ(error_lines(log),
            (Strings{"bloom_eval_internal: nolk_npu_excute_common failed, errno: 3",
                     "nolk_htp_single_model_prompt_eval: nolk_npu_exe_single failed for " + kFlatModelDir +
                         "/libzelkllama_5w_v4_input_1304_int16-1008.serialized.bin"}));

  // A cache too small for the prompt layout fails the re-ordering instead of writing past it.
  kv_cache small = per_layer_cache(1, 2, 4, 6);
  log.clear();
  // The prompt layout asks for destination 1022, far beyond this small cache, so the re-ordering
  // refuses and the evaluation returns 0.
  EXPECT_EQ(nolk_htp_single_model_prompt_eval(&set, &small, ids, &logits, 2, 4), 0);
  EXPECT_EQ(error_lines(log), (Strings{"reorder: invalid inputs: dst_offset(1022), src_offset(0), shift_len(2)",
                                       "nolk_htp_single_model_prompt_eval: kvcache->reorder failed"}));
}

TEST_F(FlatApi, SingleModelEvaluation) {
  kv_cache cache = per_layer_cache(1, 2, 4, 6);
  single_model_set set;
  ASSERT_EQ(nolk_htp_load_eval_model(&set, &cache, kFlatModelDir.c_str(), 1, 8, 0), 1);
  auto& b = set.buffers;
  npu_sim::set_flat_call_hook([&](const npu_sim::FlatCall& call) {
    if (call.fn != "nolk_npu_excute_common_usefd") return;
    for (int i = 0; i < 8; ++i) words(b[kSingleLogits])[i] = 25651 + 100 * i;
  });
  const int32_t id = 42;
  std::vector<float> logits(8);
  nolktest::LogCapture log;

  // Each invalid case below is refused with the same single log line.
  std::vector<float> empty, short_list(7);
  const struct {
    const char* name;
    const int32_t* id;
    std::vector<float>* logits;
    int N;
  } invalid[] = {
      {"two tokens", &id, &logits, 2},
      {"no id", nullptr, &logits, 1},
      {"no logits", &id, nullptr, 1},
      {"empty logits", &id, &empty, 1},
      {"logits shorter than n_logits", &id, &short_list, 1},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_EQ(nolk_htp_single_model_eval(&set, c.id, c.logits, c.N, 5, 8), 0);
    EXPECT_EQ(error_lines(log), (Strings{"nolk_htp_single_model_eval: input argument is invalid"}));
  }
  log.clear();
  // n_past 1025 fails the length check. 1024 passes that check but is refused by the rotary-table
  // check.
  EXPECT_EQ(nolk_htp_single_model_eval(&set, &id, &logits, 1, 1025, 8), 0);
  EXPECT_EQ(nolk_htp_single_model_eval(&set, &id, &logits, 1, 1024, 8), 0);
  EXPECT_EQ(error_lines(log), (Strings{"nolk_htp_single_model_eval: input n_past(1025) > MAX_SQLEN(1024)",
                                       "nolk_htp_single_model_eval: input n_past(1024) is outside the rotary table"}));
  // Neither refused call reached a model execution.
  EXPECT_TRUE(calls_of("nolk_npu_excute_common_usefd").empty());

  ASSERT_EQ(nolk_htp_single_model_eval(&set, &id, &logits, 1, 5, 8), 1) << log.dump();
  EXPECT_EQ(*static_cast<int32_t*>(b[kSingleIds].getPtr()), 42);
  // One row over the 1024-position window plus the new one: the first 1024 - 5 columns masked.
  const uint16_t* mask = words(b[kSingleMask]);
  // At n_past 5, columns 0..1018 (1024 - 5 = 1019 of them) hold the masked value 4, and from
  // column 1019 on they are open, including column 1024 for the new token.
  EXPECT_EQ(mask[0], 4);
  EXPECT_EQ(mask[1018], 4);
  EXPECT_EQ(mask[1019], 65535);
  EXPECT_EQ(mask[1024], 65535);
  // 128 rotary values from offset 128 x n_past of the tables.
  const float* cos = &rope_cos_table()[0][0];
  const float* sin = &rope_sin_table()[0][0];
  // The rotary values start at 128 x 5 = 640; the loop checks i = 0, 37, 74 and 111.
  for (int i = 0; i < 128; i += 37) {
    // Cosine uses scale 0.00003 with zero point 32928, and sine uses 0.000031 with 32763.
    EXPECT_EQ(words(b[kSingleCos])[i], saturated(std::round(cos[640 + i] / 0.00003f) + 32928)) << i;
    EXPECT_EQ(words(b[kSingleSin])[i], saturated(std::round(sin[640 + i] / 0.000031f) + 32763)) << i;
  }
  // 25651 is the zero point here, so logit i is 100 i x 0.000626.
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(logits[i], 100 * i * 0.000626f);
  // No exchange lists are set yet, so no swap runs.
  EXPECT_TRUE(calls_of("nolk_npu_exchange_tensor").empty());
  EXPECT_TRUE(log.contains("nolk_htp_single_model_eval: success"));

  // Position 0: cosine 1.0 saturates; row 1 of the tables follows at value 64.
  ASSERT_EQ(nolk_htp_single_model_eval(&set, &id, &logits, 1, 0, 8), 1);
  // Cosine 1.0 divided by 0.00003 gives about 33333; adding 32928 exceeds 65535, so the value
  // saturates. Sine 0 sits at its zero point.
  EXPECT_EQ(words(b[kSingleCos])[0], 65535);
  EXPECT_EQ(words(b[kSingleSin])[0], 32763);
  EXPECT_EQ(words(b[kSingleCos])[64], 18010 + 32928);  // cos 1 = 0.5403
  EXPECT_EQ(words(b[kSingleSin])[64], 27144 + 32763);  // sin 1 = 0.8415

  // With exchange lists set, the step ends with the swap.
  qnn_model& model = set.list->models[0];
  // Swaps the first layer's K short buffer with its K cache buffer, by file descriptor.
  model.set_exchange({cache.k_short_[0].getFd()}, {cache.k_cache_[0].getFd()});
  ASSERT_EQ(nolk_htp_single_model_eval(&set, &id, &logits, 1, 6, 8), 1);
  auto ex = calls_of("nolk_npu_exchange_tensor");
  ASSERT_EQ(ex.size(), 1u);
  // The step makes one exchange call, passing the two lists exactly as they were set.
  EXPECT_EQ(ex[0].fds, (std::vector<std::vector<int32_t>>{{cache.k_short_[0].getFd()}, {cache.k_cache_[0].getFd()}}));
  npu_sim::fail_next("exchange", 1, 1);
  log.clear();
  // An exchange failure fails the step even though the model itself ran.
  EXPECT_EQ(nolk_htp_single_model_eval(&set, &id, &logits, 1, 7, 8), 0);
  EXPECT_EQ(error_lines(log), (Strings{"nolk_htp_single_model_eval: nolk_npu_exchange_tensor failed"}));
  npu_sim::set_flat_call_hook(nullptr);
}

TEST_F(FlatApi, ReorderRefusesBadInputs) {
  kv_cache cache = per_layer_cache(1, 2, 4, 6, 2);
  // Each case breaks one bound. The window is 1024 positions, so 1025, 1000 + 25 and 1020 + 5
  // overflow it. src 4 + 3 goes past the 6 source positions. Layout {2, 7, 4} needs 2 x 7 x 4 x 2
  // = 112 bytes per layer, but the buffer holds 96.
  const struct {
    const char* name;
    int dst, src;
    std::vector<int> from, to;
    int shift;
  } cases[] = {
      {"two-value shape", 0, 0, {2, 6}, {2, 6, 4}, 1},
      {"destination past the window", 1025, 0, {2, 6, 4}, {2, 6, 4}, 0},
      {"destination plus shift past the window", 1000, 0, {2, 6, 4}, {2, 6, 4}, 25},
      {"source plus shift past the window", 0, 1020, {2, 6, 4}, {2, 6, 4}, 5},
      {"negative source", 0, -1, {2, 6, 4}, {2, 6, 4}, 1},
      {"rows beyond the source layout", 0, 4, {2, 6, 4}, {2, 6, 4}, 3},
      {"head count changes", 0, 0, {2, 6, 4}, {1, 6, 4}, 1},
      {"layout larger than the buffers", 0, 0, {2, 7, 4}, {2, 7, 4}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    EXPECT_EQ(reorder(&cache, c.dst, c.src, c.from, c.to, c.shift), 0);
    EXPECT_EQ(error_lines(log), (Strings{"reorder: invalid inputs: dst_offset(" + std::to_string(c.dst) +
                                         "), src_offset(" + std::to_string(c.src) + "), shift_len(" +
                                         std::to_string(c.shift) + ")"}));
  }
}

TEST_F(FlatApi, ReorderMovesPositionsOfEveryHead) {
  // Two-byte elements: rows of 4 elements are 8 bytes, so a layer in layout {2, 6, 4} fills its buffer.
  const struct {
    const char* name;
    int dst, src;
    // to_positions sets the target layout's position count and shift sets how many rows are moved.
    int to_positions, shift;
  } cases[] = {
      {"into a shorter window, right-aligned", 3, 1, 5, 2},
      {"same layout from 0", 0, 0, 6, 3},  // each head keeps its first 3 positions
      {"nothing moved", 2, 0, 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case, so that one move cannot affect the next.
    kv_cache cache = per_layer_cache(2, 2, 4, 6, 2);
    // fill_cache and moved work in bytes, so a row of 4 two-byte elements is 8.
    fill_cache(cache, 2, 6, 8);  // 8 bytes per row
    nolktest::LogCapture log;
    // In the first case, source rows 1 and 2 go to positions 3 and 4 of a 5-position layout, and
    // every other position is zeroed.
    ASSERT_EQ(reorder(&cache, c.dst, c.src, {2, 6, 4}, {2, c.to_positions, 4}, c.shift), 1) << log.dump();
    EXPECT_TRUE(moved(cache, 2, c.to_positions, 8, c.dst, c.src, c.shift));
    EXPECT_TRUE(log.contains("reorder: cache reorder finished"));
  }
}

}  // namespace
}  // namespace qel
