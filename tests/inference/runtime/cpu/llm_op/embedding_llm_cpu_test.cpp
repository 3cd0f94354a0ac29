// Embedding (LLM op 26) from fp16, q4_0 and q8_0 tables against a scalar decoder of the table formats.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>

#include "base/utils/cpu_features.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::floatToHalf;
using nolktest::halfToFloat;
constexpr int kEmbedding = 26;
constexpr int kFp16 = 2, kQ8 = 6, kQ4 = 8;

// A table of V rows of E values in one format: its data and its scale plane (one half per 32 values).
struct Table {
  int type, width, rows;
  std::string data, scales;

  // Value k of row r, decoded as the format says; the product of code and scale is rounded to fp16
  // once (it is exact in float).
  uint16_t value(int r, int k) const {
    if (type == kFp16) {
      uint16_t h;
      std::memcpy(&h, &data[2 * (static_cast<size_t>(r) * width + k)], 2);
      return h;
    }
    uint16_t scale_bits;
    std::memcpy(&scale_bits, &scales[2 * (static_cast<size_t>(r) * width / 32 + k / 32)], 2);
    int code;
    if (type == kQ8) {
      code = static_cast<int8_t>(data[static_cast<size_t>(r) * width + k]);
    } else {
      const auto byte = static_cast<uint8_t>(data[(static_cast<size_t>(r) * width + k) / 2]);
      code = (k % 2 == 0 ? byte & 15 : byte >> 4) - 8;
    }
    return floatToHalf(static_cast<float>(code) * halfToFloat(scale_bits));
  }
};

Table randomTable(int type, int width, int rows, unsigned seed) {
  std::mt19937 rng(seed);
  Table t{type, width, rows, "", ""};
  const size_t n = static_cast<size_t>(width) * rows;
  if (type == kFp16) {
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    t.data.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t h = floatToHalf(dist(rng));
      std::memcpy(&t.data[2 * i], &h, 2);
    }
    return t;
  }
  t.data.resize(type == kQ8 ? n : n / 2);
  for (char& c : t.data) c = static_cast<char>(rng() & 0xFF);
  // Scales over many binades, down to subnormal products, so every product rounding shows.
  std::uniform_real_distribution<float> exponent(-22.0f, 10.0f);
  t.scales.resize(2 * (n / 32));
  for (size_t b = 0; b < n / 32; ++b) {
    const uint16_t h = floatToHalf((rng() & 1 ? -1.0f : 1.0f) * std::exp2(exponent(rng)));
    std::memcpy(&t.scales[2 * b], &h, 2);
  }
  return t;
}

struct EmbeddingRun {
  std::vector<int> out_dims;
  std::vector<uint16_t> halves;  // fp16 leaf output, or the fp32 output rounded back (exact)
  std::vector<float> floats;
  int result;
};

EmbeddingRun runEmbedding(int data_type, const Table& table, const std::vector<int32_t>& ids, int threads = 4) {
  nolktest::LLMOpHarness h(data_type, threads);
  nolkllm::FeatureMap* in = h.addInput({1, static_cast<int>(ids.size())}, 4);
  nolkllm::FeatureMap* out = h.addOutput({1, 1, table.width});
  h.addWeight({table.width, table.rows}, table.type, table.data, table.scales);
  h.setInput(in, ids);
  EXPECT_NE(h.create(kEmbedding), nullptr);
  EmbeddingRun run;
  run.result = h.run();
  run.out_dims = out->dims_;
  const int n = static_cast<int>(ids.size()) * table.width;
  if (data_type == 1) {
    run.floats = h.read<float>(out, n);
  } else {
    run.halves = h.read<uint16_t>(out, n);
  }
  return run;
}

TEST(Embedding, RowsMatchTheScalarDecoder) {
  const struct {
    int data_type, table_type, width;
  } cases[] = {
      {1, kQ4, 32}, {1, kQ4, 96}, {1, kFp16, 32}, {1, kFp16, 20},  // fp16 rows need no block multiple
      {2, kQ4, 32}, {2, kQ4, 96}, {2, kQ8, 32}, {2, kQ8, 96}, {2, kFp16, 96}, {2, kFp16, 20},
  };
  const int rows = 50;
  for (const auto& c : cases) {
    if (c.data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    const Table table = randomTable(c.table_type, c.width, rows, c.width * 10 + c.table_type);
    // A prompt (several tokens, repeats and both ends of the table) and a single decode token.
    for (const std::vector<int32_t>& ids : {std::vector<int32_t>{0, 49, 3, 3, 17, 25, 48}, std::vector<int32_t>{31}}) {
      SCOPED_TRACE(testing::Message() << "data type " << c.data_type << " table type " << c.table_type << " E "
                                      << c.width << " tokens " << ids.size());
      const EmbeddingRun run = runEmbedding(c.data_type, table, ids);
      ASSERT_EQ(run.result, 0);
      EXPECT_EQ(run.out_dims, (std::vector<int>{1, static_cast<int>(ids.size()), c.width}));
      for (size_t i = 0; i < ids.size(); ++i) {
        for (int k = 0; k < c.width; ++k) {
          const uint16_t expected = table.value(ids[i], k);
          const size_t at = i * c.width + k;
          if (c.data_type == 1) {
            ASSERT_EQ(run.floats[at], halfToFloat(expected)) << "token " << i << " value " << k;
          } else {
            ASSERT_EQ(run.halves[at], expected) << "token " << i << " value " << k;
          }
        }
      }
    }
  }
}

TEST(Embedding, BlockValuesOfTheFormats) {
  // q4_0: byte 0x9F with scale 0.5 gives (15 - 8) * 0.5 and (9 - 8) * 0.5.
  Table q4{kQ4, 32, 1, std::string(16, '\x88'), ""};
  q4.data[0] = '\x9F';
  const uint16_t half_scale = floatToHalf(0.5f);
  q4.scales.assign(reinterpret_cast<const char*>(&half_scale), 2);
  // q8_0: -128 with scale 0.25 gives -32.
  Table q8{kQ8, 32, 1, std::string(32, '\0'), ""};
  q8.data[0] = '\x80';
  const uint16_t quarter = floatToHalf(0.25f);
  q8.scales.assign(reinterpret_cast<const char*>(&quarter), 2);

  const EmbeddingRun fp32 = runEmbedding(1, q4, {0});
  ASSERT_EQ(fp32.result, 0);
  EXPECT_EQ(fp32.floats[0], 3.5f);
  EXPECT_EQ(fp32.floats[1], 0.5f);
  EXPECT_EQ(fp32.floats[2], 0.0f);
  if (!nolkllm::cpuHasFp16Arith()) return;
  const EmbeddingRun fp16 = runEmbedding(2, q4, {0});
  ASSERT_EQ(fp16.result, 0);
  EXPECT_EQ(halfToFloat(fp16.halves[0]), 3.5f);
  EXPECT_EQ(halfToFloat(fp16.halves[1]), 0.5f);
  const EmbeddingRun int8 = runEmbedding(2, q8, {0});
  ASSERT_EQ(int8.result, 0);
  EXPECT_EQ(halfToFloat(int8.halves[0]), -32.0f);
}

TEST(Embedding, RefusedTablesAndTokensLeaveTheOutputUnwritten) {
  const uint32_t fill = 0x5A5A5A5Au;  // LLMOpHarness::kOutputFill in every byte
  const struct {
    const char* name;
    int table_type;
    std::vector<int32_t> ids;
    std::string message;
  } cases[] = {
      {"int8 table in the fp32 leaf", kQ8, {1, 2}, "Func: forward() --- Unknown embedding type:6"},
      {"fp32 table", 1, {1}, "Func: forward() --- Unknown embedding type:1"},
      {"id past the table", kQ4, {1, 50}, "Func: forward() --- token id 50 out of range [0, 50)"},
      {"negative id", kFp16, {-1}, "Func: forward() --- token id -1 out of range [0, 50)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Table table = randomTable(c.table_type == 1 ? kQ8 : c.table_type, 32, 50, 5);
    Table typed = table;
    typed.type = c.table_type;
    nolktest::LogCapture log;
    const EmbeddingRun run = runEmbedding(1, typed, c.ids);
    EXPECT_EQ(run.result, -2);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    for (float v : run.floats) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      ASSERT_EQ(bits, fill);
    }
  }
}

// A table whose trailing dim of 0 leaves it no values: any id would read a row past its data.
TEST(Embedding, ATableShorterThanItsRowsIsRefusedAtResize) {
  for (const auto& form : {std::pair<int, int>{1, kFp16}, {1, kQ4}, {2, kFp16}, {2, kQ4}, {2, kQ8}}) {
    SCOPED_TRACE(testing::Message() << "leaf " << form.first << " table " << form.second);
    if (form.first == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    nolktest::LLMOpHarness h(form.first);
    nolkllm::FeatureMap* in = h.addInput({1, 1}, 4);
    h.addOutput({1, 1, 32});
    h.addWeight({32, 50, 0}, form.second, "", form.second == kFp16 ? "" : std::string(2, '\0'));
    h.setInput<int32_t>(in, {49});
    ASSERT_NE(h.create(kEmbedding), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), -2);
    EXPECT_EQ(log.count("embedding table [w0] holds 0 values, fewer than the 1600 read."), 1) << log.dump();
  }
}

TEST(Embedding, IdsNeedAFourByteBlock) {
  // An fp16 net whose plan gives the ids two bytes per element: reading them would pass the block.
  const Table table = randomTable(kFp16, 32, 4, 3);
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({1, 3}, 2);
  h.addOutput({1, 1, 32});
  h.addWeight({32, 4}, kFp16, table.data);
  h.setInput<uint16_t>(in, {0, 1, 2});
  ASSERT_NE(h.create(kEmbedding), nullptr);
  nolktest::LogCapture log;
  EXPECT_EQ(h.run(), -2);
  EXPECT_TRUE(log.contains("input block of 6 bytes cannot hold 3 token ids.")) << log.dump();
}

TEST(Embedding, BlockTablesNeedWholeBlocksPerRow) {
  const Table table = randomTable(kQ4, 64, 2, 9);
  Table narrow = table;
  narrow.width = 48;  // 1.5 blocks per row
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({1, 1}, 4);
  h.addOutput({1, 1, 48});
  h.addWeight({48, 2}, kQ4, narrow.data, narrow.scales);
  h.setInput<int32_t>(in, {0});
  ASSERT_NE(h.create(kEmbedding), nullptr);
  nolktest::LogCapture log;
  EXPECT_EQ(h.resize(), -2);
  EXPECT_TRUE(log.contains("embedding rows of 48 values do not split into blocks of 32.")) << log.dump();
}

}  // namespace
