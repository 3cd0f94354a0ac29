// The weights file is built here byte by byte from its documented layout (not with the loader's own
// layout header), so a drifted offset fails these tests.
#include "inference/core/llm/llm_weights_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_fixture/weights_file_writer.h"
#include "tests/support/log_capture.h"

namespace nolkllm {
namespace {

// Table bytes the loader requires in total (655360, as its refusal message states); the table
// accessors read at fixed offsets inside this block.
constexpr int32_t kSection = 0xA0000;  // the full table block

// Appends fields in host byte order to s, so each case can spell out the file layout field by
// field; every appender returns the builder so calls chain.
struct Bytes {
  std::string s;
  Bytes& i32(int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); return *this; }
  Bytes& i64(int64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); return *this; }
  Bytes& raw(const std::string& b) { s += b; return *this; }
  Bytes& zeros(size_t n) { s.append(n, '\0'); return *this; }
};

// tensor_num, the unused int, the table sizes and as many table bytes as the sizes sum to.
Bytes header(int32_t tensor_num, const std::vector<int32_t>& sizes) {
  Bytes b;
  // The fixed part is 12 bytes and each size adds 4, so header(n, {kSection}) puts the tables at
  // byte 16 and ends at 16 + kSection, which is the kAfterOneTable used below.
  b.i32(tensor_num).i32(0).i32(static_cast<int32_t>(sizes.size()));
  // Summed in 64 bits so this helper never wraps; the wrapping case below is built by hand
  // instead.
  int64_t sum = 0;
  for (int32_t size : sizes) {
    b.i32(size);
    sum += size;
  }
  return b.zeros(sum);
}

// One tensor record as the cases write it; q1 and q2 come back as group_size and layout_code, and
// the defaults give type 1 at region offset 0.
struct Rec {
  std::string name;
  std::vector<int32_t> dims;
  int32_t type = 1;
  int64_t offset = 0;
  int32_t extra = 0, q1 = 0, q2 = 0;
};

Bytes& record(Bytes& b, const Rec& r) {
  // A record is a 32-byte fixed part (name_len, ndims, the 8-byte data offset, type, extra, q1,
  // q2), then 4 bytes per dim, then the name with no terminator; {"w", {2, 3}} takes 32 + 8 + 1 =
  // 41 bytes and {"a", {1}} takes 37.
  b.i32(static_cast<int32_t>(r.name.size())).i32(static_cast<int32_t>(r.dims.size())).i64(r.offset);
  b.i32(r.type).i32(r.extra).i32(r.q1).i32(r.q2);
  for (int32_t d : r.dims) b.i32(d);
  return b.raw(r.name);
}

bool load(const std::string& file, LLMWeightsFile* out) {
  return loadWeightsFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), out);
}

// Message for a read whose end position lies past the file; cases pass the end of the read that
// failed, e.g. 4 for tensor_num in an empty file.
std::string outOfFile(uint64_t end) {
  return "Func: loadWeightsFile() --- fp [" + std::to_string(end) + "] is out of file_length, load weights failed.";
}

// What every failed load must leave behind: no table copy, no region and no records, whatever the
// struct held before.
void expectEmpty(const LLMWeightsFile& w) {
  EXPECT_EQ(w.table_data, nullptr);
  EXPECT_EQ(w.table_size, 0u);
  EXPECT_EQ(w.weights_region, nullptr);
  EXPECT_TRUE(w.tensor_map.empty());
}

constexpr uint64_t kAfterOneTable = 12 + 4 + kSection;  // region start with one full table, no records

struct RefusalCase {
  const char* what;
  std::string file;
  std::string message;
};

// Each case builds a file that exactly one check must refuse, paired with the message naming that
// check; offsets are counted from the start of the file.
std::vector<RefusalCase> refusalCases() {
  std::vector<RefusalCase> cases;
  cases.push_back({"empty file", "", outOfFile(4)});
  // Each short file fails on the first 4-byte header field it cannot hold in full: 3 bytes need 4,
  // 7 bytes need 8 and 11 bytes need 12.
  cases.push_back({"3 bytes", std::string(3, '\0'), outOfFile(4)});
  cases.push_back({"7 bytes", std::string(7, '\0'), outOfFile(8)});
  cases.push_back({"11 bytes", std::string(11, '\0'), outOfFile(12)});
  {
    Bytes b;
    b.i32(0).i32(0).i32(5).i32(kSection);  // five sizes announced, one present
    // The sizes would end at 12 + 4 * 5 = 32, but the file holds only 16 bytes.
    cases.push_back({"table sizes past the end", b.s, outOfFile(12 + 4 * 5)});
  }
  {
    Bytes b = header(0, {kSection});
    b.s.resize(b.s.size() - 100);
    // Cutting the last 100 table bytes leaves the announced sizes valid, so only the bounds check
    // can catch it.
    cases.push_back({"tables past the end", b.s, outOfFile(12 + 4 + kSection)});
  }
  {
    // The 32-bit sum of these sizes wraps to exactly one full table section.
    Bytes b;
    // 0x7FFFFFFF * 2 + (kSection + 2) is 0x1000A0000, whose low 32 bits equal kSection; the
    // expected end uses the full sum 0xFFFFFFFE + kSection + 2, so the loader must add in a wider
    // type.
    b.i32(0).i32(0).i32(3).i32(0x7FFFFFFF).i32(0x7FFFFFFF).i32(kSection + 2).zeros(kSection);
    cases.push_back({"table size sum wrapping in 32 bits", b.s, outOfFile(12 + 12 + 0xFFFFFFFEull + kSection + 2)});
  }
  {
    Bytes b;
    b.i32(0).i32(0).i32(-1);
    cases.push_back({"negative table_num", b.s, "table_num [-1] is negative, load weights failed."});
  }
  {
    Bytes b;
    // The sizes still sum to kSection, so only the per-size sign check refuses it; the index in
    // the message counts from 0.
    b.i32(0).i32(0).i32(2).i32(kSection + 16).i32(-16).zeros(kSection);
    cases.push_back({"negative table size", b.s, "table 1 size [-16] is negative, load weights failed."});
  }
  cases.push_back({"short table section", header(0, {16}).s,
                   "table data size [16] is less than 655360, load weights failed."});
  // 0x40000 + 0x20000 + 0x20000 + 0x1FFFF = 0x9FFFF, one byte short, so the minimum applies to the
  // sum and not to each table.
  cases.push_back({"short section over several tables", header(0, {0x40000, 0x20000, 0x20000, 0x1FFFF}).s,
                   "table data size [655359] is less than 655360, load weights failed."});
  {
    Bytes b = header(1, {kSection});
    // 31 of the 32 fixed record bytes.
    b.zeros(31);
    cases.push_back({"record header past the end", b.s, outOfFile(kAfterOneTable + 32)});
  }
  {
    Bytes b = header(1, {kSection});
    // The 32 fixed bytes plus 7 of the 8 dim bytes.
    record(b, {"w", {2, 3}}).s.resize(kAfterOneTable + 32 + 7);
    cases.push_back({"dims past the end", b.s, outOfFile(kAfterOneTable + 32 + 8)});
  }
  {
    Bytes b = header(1, {kSection});
    // Drops the last name byte, so the read of the 6-byte name after one dim ends at 32 + 4 + 6.
    record(b, {"weight", {2}}).s.pop_back();
    cases.push_back({"name past the end", b.s, outOfFile(kAfterOneTable + 32 + 4 + 6)});
  }
  {
    Bytes b = header(2, {kSection});
    record(b, {"a", {1}});
    // After the 37-byte first record, a second fixed part claims two dims but only one follows, so
    // the read ends 8 bytes into its dims.
    b.i32(1).i32(2).i64(0).i32(1).i32(0).i32(0).i32(0).i32(5);  // one of its two dims present
    cases.push_back({"second record past the end", b.s, outOfFile(kAfterOneTable + 37 + 32 + 8)});
  }
  {
    Bytes b = header(1, {kSection});
    b.i32(-1).i32(1).i64(0).i32(1).i32(0).i32(0).i32(0).i32(4);
    cases.push_back({"negative name_len", b.s, "has name_len -1 and ndims 1, load weights failed."});
  }
  {
    Bytes b = header(1, {kSection});
    b.i32(1).i32(-2).i64(0).i32(1).i32(0).i32(0).i32(0).raw("w");
    cases.push_back({"negative ndims", b.s, "has name_len 1 and ndims -2, load weights failed."});
  }
  {
    Bytes b = header(1, {kSection});
    record(b, {"w", {1}, 1, -4}).zeros(16);
    cases.push_back({"negative data_offset", b.s, "tensor [w] data offset -4 is negative, load weights failed."});
  }
  {
    Bytes b = header(1, {kSection});
    // Dims {0} would also be refused, but the data start check fires first: the region holds 8
    // bytes and offset 9 starts past them.
    record(b, {"w", {0}, 1, 9}).zeros(8);
    uint64_t region = kAfterOneTable + 37;
    cases.push_back({"data start past the end", b.s, outOfFile(region + 9)});
  }
  {
    Bytes b = header(1, {kSection});
    record(b, {"w", {2, 2}, 1, 0}).zeros(15);  // 4 fp32 values need 16 bytes
    // The region starts after the 41-byte two-dim record.
    cases.push_back({"fp32 data end past the region", b.s, outOfFile(kAfterOneTable + 41 + 16)});
  }
  {
    Bytes b = header(1, {kSection});
    record(b, {"w", {3}, 2, 2}).zeros(7);  // 3 fp16 values from offset 2 need 8 bytes
    cases.push_back({"fp16 data end past the region", b.s, outOfFile(kAfterOneTable + 37 + 8)});
  }
  {
    Bytes b = header(1, {kSection});
    // Type 8 packs two values per byte, so 64 values take 32 bytes; with q1 = 32 the scale plane
    // after them needs 2 * 2 bytes, ending at 36 with only 35 present.
    record(b, {"w", {64}, 8, 0, 0, 32, 0}).zeros(32 + 3);  // 32 data bytes, then 2 scales of 2 bytes
    cases.push_back({"4-bit scale plane past the region", b.s, outOfFile(kAfterOneTable + 37 + 36)});
  }
  {
    Bytes b = header(1, {kSection});
    record(b, {"w", {2, 32}, 6, 0, 0, 32, 2}).zeros(64 + 3);  // 64 data bytes, then 2 scales
    // 64 + 2 * 2 = 68 bytes are needed and 67 are given, in a region after a 41-byte record.
    cases.push_back({"int8 scale plane past the region", b.s, outOfFile(kAfterOneTable + 41 + 68)});
  }
  {
    // The embedding leaves read one scale per 32 values whatever group size the record gives.
    Bytes b = header(1, {kSection});
    record(b, {"w", {64}, 8, 0, 0, 0, 0}).zeros(32 + 3);
    cases.push_back({"4-bit scale plane without a group size", b.s, outOfFile(kAfterOneTable + 37 + 36)});
  }
  {
    Bytes b = header(1, {kSection});
    // A group size of 64 would mean one scale, yet 68 bytes are still required, so here too scales
    // are counted per 32 values.
    record(b, {"w", {64}, 6, 0, 0, 64, 0}).zeros(64 + 3);
    cases.push_back({"int8 scale plane of a group size over 32", b.s, outOfFile(kAfterOneTable + 37 + 68)});
  }
  {
    // No bytes at all, so it fits even at the very end of the region; its first two dims claim 6 values.
    Bytes b = header(1, {kSection});
    record(b, {"w", {2, 3, 0}, 1, 0});
    cases.push_back(
        {"dims multiplying to 0", b.s, "tensor [w] has a dim of 0 and holds no values, load weights failed."});
  }
  {
    Bytes b = header(1, {kSection});
    // 65536 to the fourth power is 2^64, past any 64-bit count.
    record(b, {"w", {65536, 65536, 65536, 65536}, 1, 0});
    cases.push_back({"element count overflow", b.s, "tensor [w] element count overflows, load weights failed."});
  }
  {
    Bytes b = header(2, {kSection});
    record(b, {"w", {1}, 1, 0});
    // Both records are 37 bytes, so the region starts at kAfterOneTable + 74; the second "w"
    // points 100 bytes in with only 4 present and is refused, even though a repeated name is
    // otherwise dropped.
    record(b, {"w", {1}, 1, 100}).zeros(4);
    cases.push_back({"a dropped duplicate is still checked", b.s, outOfFile(kAfterOneTable + 74 + 100)});
  }
  return cases;
}

TEST(LLMWeightsFile, RefusesWhatTheFileCannotBack) {
  // Every case must fail, log exactly one failure line carrying its own message, and reset the
  // output struct.
  for (const RefusalCase& c : refusalCases()) {
    SCOPED_TRACE(c.what);
    nolktest::LogCapture log;
    LLMWeightsFile w;
    w.table_size = 7;  // a stale value must not survive a failure
    EXPECT_FALSE(load(c.file, &w));
    EXPECT_EQ(log.count("load weights failed."), 1) << log.dump();
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    expectEmpty(w);
  }
}

TEST(LLMWeightsFile, NullBufferIsAnEmptyFile) {
  nolktest::LogCapture log;
  LLMWeightsFile w;
  // A null buffer with a nonzero length is refused as if it held no bytes, at the first 4-byte
  // read.
  EXPECT_FALSE(loadWeightsFile(nullptr, 1024, &w));
  EXPECT_TRUE(log.contains(outOfFile(4))) << log.dump();
  expectEmpty(w);
}

TEST(LLMWeightsFile, OneFullTableWithoutRecordsStartsTheRegionAfterIt) {
  for (int32_t tensor_num : {0, -3}) {  // a count below 1 reads no record
    SCOPED_TRACE(tensor_num);
    Bytes b = header(tensor_num, {kSection});
    b.raw("0123456789");
    LLMWeightsFile w;
    ASSERT_TRUE(load(b.s, &w));
    EXPECT_EQ(w.weights_region, reinterpret_cast<const uint8_t*>(b.s.data()) + kAfterOneTable);
    // Everything after the tables, here the 10 appended bytes, is the weights region.
    EXPECT_EQ(w.weights_size, 10u);
    EXPECT_EQ(w.table_size, static_cast<size_t>(kSection));
    EXPECT_TRUE(w.tensor_map.empty());
  }
}

TEST(LLMWeightsFile, TablesAreACopyReadAtFixedOffsets) {
  Bytes b;
  // Two tables of 0x50000 bytes fill the section, yet the accessors below ignore those boundaries
  // and use fixed offsets into the block.
  b.i32(0).i32(0).i32(2).i32(0x50000).i32(0x50000);
  std::string tables(kSection, '\0');
  // The i >> 16 term makes each 64 KiB stretch differ, so a copy taken from a wrong offset would
  // not match.
  for (size_t i = 0; i < tables.size(); ++i) tables[i] = static_cast<char>(i * 7 + (i >> 16));
  b.raw(tables);
  LLMWeightsFile w;
  ASSERT_TRUE(load(b.s, &w));
  ASSERT_NE(w.table_data, nullptr);
  // The tables start at byte 20 of the file (12 header bytes plus two sizes); the block must be a
  // separate allocation, not a pointer into the buffer.
  EXPECT_NE(static_cast<const void*>(w.table_data.get()), static_cast<const void*>(b.s.data() + 20));
  EXPECT_EQ(std::memcmp(w.table_data.get(), tables.data(), tables.size()), 0);
  const uint8_t* base = w.table_data.get();
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(w.tableF16ToF32()), base);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(w.tableGeluF16()), base + 0x40000);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(w.tableSiluF16()), base + 0x60000);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(w.tableExpF16()), base + 0x80000);
  // The runtime takes the block over and frees it with free().
  free(w.table_data.release());
}

TEST(LLMWeightsFile, RecordsGiveRolesAddressesAndQuantisationInts) {
  // Six records, one of them a repeated name; the data sits back to back: bias 0..16, w16 16..28,
  // q8 28..96, q4 96..168, scalar 168..172.
  Bytes b = header(6, {kSection});
  record(b, {"bias", {4}, 1, 0, 11, 5, 6});         // fp32: quantisation ints not carried
  record(b, {"w16", {2, 3}, 2, 16});
  record(b, {"q8", {2, 32}, 6, 28, 0, 32, 2});      // 64 values, then 2 fp16 scales
  record(b, {"q4", {2, 64}, 8, 96, 0, 32, 0});      // 64 bytes of nibbles, then 4 scales
  // No dims counts as one value, so 4 bytes at type 1.
  record(b, {"scalar", {}, 1, 168});
  record(b, {"bias", {8}, 2, 0});                   // same name: dropped
  // The region starts right after the last record, wherever the record sizes put it.
  size_t region = b.s.size();
  b.zeros(172);
  LLMWeightsFile w;
  ASSERT_TRUE(load(b.s, &w));
  const uint8_t* r = reinterpret_cast<const uint8_t*>(b.s.data()) + region;
  ASSERT_EQ(w.weights_region, r);
  EXPECT_EQ(w.weights_size, 172u);

  struct Expect {
    const char* name;
    std::vector<int> dims;
    int type, role, extra, group, layout;
    int64_t count;
    uint64_t offset, size;
    int64_t second;  // offset of the scale plane in the region, -1 for none
  };
  // Only the one-dimensional records expect role 501; the first bias keeps its extra int but
  // neither quantisation int, and data_size for the quantised records covers the values only, with
  // the scale plane following at second.
  const Expect expected[] = {
      {"bias", {4}, 1, 501, 11, 0, 0, 4, 0, 16, -1},
      {"w16", {2, 3}, 2, 500, 0, 0, 0, 6, 16, 12, -1},
      {"q8", {2, 32}, 6, 500, 0, 32, 2, 64, 28, 64, 28 + 64},
      {"q4", {2, 64}, 8, 500, 0, 32, 0, 128, 96, 64, 96 + 64},
      {"scalar", {}, 1, 500, 0, 0, 0, 1, 168, 4, -1},
  };
  // Five, not six, because the second bias is not added.
  ASSERT_EQ(w.tensor_map.size(), 5u);
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    auto it = w.tensor_map.find(e.name);
    ASSERT_NE(it, w.tensor_map.end());
    const LLMWeightRecord& t = it->second;
    EXPECT_EQ(t.name, e.name);
    EXPECT_EQ(t.dims, e.dims);
    EXPECT_EQ(t.data_type, e.type);
    EXPECT_EQ(t.role, e.role);
    EXPECT_EQ(t.role_extra, e.extra);
    EXPECT_EQ(t.group_size, e.group);
    EXPECT_EQ(t.layout_code, e.layout);
    EXPECT_EQ(t.element_count, e.count);
    EXPECT_EQ(t.data_offset, static_cast<int64_t>(e.offset));
    EXPECT_EQ(t.data, r + e.offset);
    EXPECT_EQ(t.data_size, e.size);
    EXPECT_EQ(t.second_region, e.second < 0 ? nullptr : r + e.second);
  }
}

TEST(LLMWeightsFile, LargeFourBitTensorHasItsScalesAfterHalfItsCount) {
  nolktest::WeightsFileWriter writer;
  // 4096 * 4096 values at half a byte each fill 8388608 bytes, then one 2-byte scale per 32 values
  // adds 1048576.
  std::vector<uint8_t> data(4096 * 4096 / 2 + 4096 * 4096 / 32 * 2);
  writer.add("w", {4096, 4096}, 8, data.data(), data.size(), 32, 2);
  std::string file = writer.bytes();
  LLMWeightsFile w;
  ASSERT_TRUE(load(file, &w));
  const LLMWeightRecord& t = w.tensor_map.at("w");
  EXPECT_EQ(t.data, w.weights_region);
  EXPECT_EQ(t.second_region, w.weights_region + 8388608);
  EXPECT_EQ(w.weights_size, data.size());
}

TEST(LLMWeightsFile, DebugLinesGiveCountsAndRegion) {
  Bytes b = header(1, {kSection});
  record(b, {"w", {2}, 1, 0}).zeros(8);
  // Level 1 turns on the debug lines; the old level is restored right after the load so later
  // tests keep their level.
  int saved = *getLogLevel();
  *getLogLevel() = 1;
  nolktest::LogCapture log;
  LLMWeightsFile w;
  EXPECT_TRUE(load(b.s, &w));
  *getLogLevel() = saved;
  EXPECT_TRUE(log.contains("tensor_num = 1")) << log.dump();
  // total_offset is the region start: 16 + kSection for the header and tables plus the 37-byte
  // record.
  EXPECT_TRUE(log.contains("llm weights size = 8 bytes. file length = " + std::to_string(b.s.size()) +
                           ", total_offset = " + std::to_string(kAfterOneTable + 37)))
      << log.dump();
}

TEST(LLMWeightsFile, WriterAndLoaderRoundTrip) {
  std::vector<float> embed = {0.5f, -1.25f, 3.0f, 1e-3f, -7.5f, 2.0f};
  std::vector<float> gamma = {1.0f, 0.5f, -0.25f};
  std::vector<uint8_t> q4(32 + 4);  // 64 values in 32 bytes, then 2 fp16 scales
  for (size_t i = 0; i < q4.size(); ++i) q4[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> q8(64 + 4);  // 64 values, then 2 fp16 scales
  for (size_t i = 0; i < q8.size(); ++i) q8[i] = static_cast<uint8_t>(255 - i);

  nolktest::WeightsFileWriter writer;
  writer.addFp32("embed", {2, 3}, embed).addFp16("gamma", {3}, gamma);
  // q4 is written with layout 2 and q8 with layout 0, both with group size 32.
  writer.add("q4", {2, 32}, 8, q4.data(), q4.size(), 32, 2).add("q8", {2, 32}, 6, q8.data(), q8.size(), 32, 0);
  std::string file = writer.bytes();

  LLMWeightsFile w;
  ASSERT_TRUE(load(file, &w));
  // The writer emits the fixture's table block, so the copied tables must match it byte for byte.
  ASSERT_EQ(w.table_size, nolktest::llmTableBlock().size());
  EXPECT_EQ(std::memcmp(w.table_data.get(), nolktest::llmTableBlock().data(), w.table_size), 0);
  ASSERT_EQ(w.tensor_map.size(), 4u);

  const LLMWeightRecord& e = w.tensor_map.at("embed");
  EXPECT_EQ(e.dims, (std::vector<int>{2, 3}));
  ASSERT_EQ(e.data_size, embed.size() * 4);
  EXPECT_EQ(std::memcmp(e.data, embed.data(), e.data_size), 0);

  const LLMWeightRecord& g = w.tensor_map.at("gamma");
  EXPECT_EQ(g.data_type, 2);
  EXPECT_EQ(g.role, 501);
  ASSERT_EQ(g.data_size, 6u);
  for (size_t i = 0; i < gamma.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, g.data + 2 * i, 2);
    EXPECT_EQ(nolktest::halfToFloat(h), gamma[i]);  // exactly representable values
  }

  const LLMWeightRecord& a = w.tensor_map.at("q4");
  EXPECT_EQ(a.group_size, 32);
  EXPECT_EQ(a.layout_code, 2);
  EXPECT_EQ(a.second_region, a.data + 32);
  // The 36 bytes compared span the nibbles and the scale plane, since both lie contiguously from
  // data.
  EXPECT_EQ(std::memcmp(a.data, q4.data(), q4.size()), 0);

  const LLMWeightRecord& q = w.tensor_map.at("q8");
  EXPECT_EQ(q.second_region, q.data + 64);
  EXPECT_EQ(std::memcmp(q.data, q8.data(), q8.size()), 0);
  // Data is placed back to back in the order added.
  EXPECT_EQ(q.data + q8.size(), w.weights_region + w.weights_size);
}

}  // namespace
}  // namespace nolkllm
