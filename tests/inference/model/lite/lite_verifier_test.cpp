// The model check over crafted buffers: framing, table and vtable placement, scalars, offsets, strings,
// vectors, the op-parameter union, and the table count kept across checks.
#include "inference/model/lite_model_verifier.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/inference/model/lite/lite_test_buffers.h"
#include "tests/support/lite_model/lite_model_builder.h"
#include "tests/support/lite_model/sample_lite_model.h"

namespace {

namespace lite = nolkllm::lite;
using nolktest::Bytes;
using nolktest::fieldAt;
using nolktest::follow;
using nolktest::get;
using nolktest::put;

// Runs only the first check, on a fresh verifier each time, so no table count carries over from an
// earlier case.
bool passes(const Bytes& b) {
  nolkllm::LiteModelVerifier verifier(b.data(), b.size());
  return nolkllm::checkLiteModelBuffer(verifier) != nullptr;
}

// A crafted net: root offset at 0, bytes 4..7 free, the vtable at 8 with `entries` (one per slot), the
// table at the next multiple of 4 and `after` bytes from the table start to the buffer end. Each case
// patches its fields in relative to `table`.
struct Crafted {
  // The whole buffer; cases copy it and patch it.
  Bytes b;
  // Byte position of the net table, which is also the root offset written at byte 0.
  size_t table;
  Crafted(std::vector<uint16_t> entries, size_t after) {
    // The vtable is the two 16-bit header fields plus one entry per slot; with no entries that is
    // 4 bytes.
    const auto vsize = static_cast<uint16_t>(4 + 2 * entries.size());
    // Rounds the end of the vtable up to a multiple of 4; with 3 entries the vtable takes bytes
    // 8..18, so the table goes at 20.
    table = (8 + vsize + 3) / 4 * 4;
    b.assign(table + after, 0);
    put<uint32_t>(b, 0, static_cast<uint32_t>(table));
    put<uint16_t>(b, 8, vsize);
    // The table-size field is fixed at 4, which covers only the table's own soffset; the fields a
    // case adds are reached through the entries alone.
    put<uint16_t>(b, 10, 4);
    for (size_t k = 0; k < entries.size(); ++k) put<uint16_t>(b, 12 + 2 * k, entries[k]);
    // The soffset is subtracted from the table position, so table - 8 places the vtable at byte 8.
    put<int32_t>(b, table, static_cast<int32_t>(table - 8));
  }
};

// Entries with one slot set: slot `slot` at table offset `offset`.
std::vector<uint16_t> oneField(int slot, uint16_t offset) {
  // Every other entry is 0, meaning absent; oneField(4, 5) gives {0, 0, 0, 0, 5}, which puts slot
  // 4 at table + 5.
  std::vector<uint16_t> e(static_cast<size_t>(slot) + 1, 0);
  e[static_cast<size_t>(slot)] = offset;
  return e;
}

// One crafted buffer, with its printable name and the verdict the check must give.
struct Case {
  std::string name;
  Bytes bytes;
  bool valid;
};

// Lets gtest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> framingAndTableCases() {
  std::vector<Case> cases;
  const Crafted minimal({}, 4);  // root 12, vtable {4, 4} at 8, 16 bytes
  cases.push_back({"minimal net without fields", minimal.b, true});
  // Only the root offset is left, with no room for a table.
  cases.push_back({"four bytes", Bytes(minimal.b.begin(), minimal.b.begin() + 4), false});
  {
    Bytes b = minimal.b;
    put<uint32_t>(b, 0, 0);
    cases.push_back({"root offset 0", b, false});
    // Same low bits as the valid offset 12, so only the top bit can be the reason for the refusal.
    put<uint32_t>(b, 0, 0x8000000Cu);
    cases.push_back({"root offset with the top bit set", b, false});
    // 16 is the buffer size itself, and 15 leaves only one byte where the 4-byte soffset would
    // have to be.
    put<uint32_t>(b, 0, 16);
    cases.push_back({"root offset at the size", b, false});
    put<uint32_t>(b, 0, 15);
    cases.push_back({"root offset at size - 1", b, false});
  }
  {
    Bytes b = minimal.b;
    b[4] = 'A', b[5] = 'B', b[6] = 'C', b[7] = 'D';
    cases.push_back({"file identifier bytes are not compared", b, true});
  }
  {
    // Table at 13 with soffset 5 puts the vtable at 8, where it is in range, so the table's
    // alignment is the only fault.
    Bytes b(20, 0);  // table at 13, vtable at 8
    put<uint32_t>(b, 0, 13);
    put<uint16_t>(b, 8, 4);
    put<uint16_t>(b, 10, 4);
    put<int32_t>(b, 13, 5);
    cases.push_back({"table at a position not a multiple of 4", b, false});
  }
  {
    Bytes b = minimal.b;
    // The table is still aligned at 12 and the vtable header is written at 9, so only the vtable's
    // odd position can fail.
    put<int32_t>(b, 12, 3);  // vtable at 9
    put<uint16_t>(b, 9, 4);
    cases.push_back({"odd vtable position", b, false});
  }
  {
    Bytes b = minimal.b;
    // A vtable size of 3 is odd; 10 would make the vtable take bytes 8..18 of a 16-byte buffer.
    put<uint16_t>(b, 8, 3);
    cases.push_back({"odd vtable size", b, false});
    put<uint16_t>(b, 8, 10);
    cases.push_back({"vtable ending past the buffer", b, false});
  }
  {
    // soffset -4 gives a vtable at 8 - (-4) = 12, filling bytes 12..16 exactly; this passing shows
    // that negative soffsets are accepted.
    Bytes b(16, 0);  // table at 8, vtable after it at 12 (negative offset)
    put<uint32_t>(b, 0, 8);
    put<int32_t>(b, 8, -4);
    put<uint16_t>(b, 12, 4);
    put<uint16_t>(b, 14, 4);
    cases.push_back({"vtable after its table", b, true});
  }
  {
    Bytes b = minimal.b;
    // 12 - 0x7FFFFFF0 is a negative position.
    put<int32_t>(b, 12, 0x7FFFFFF0);
    cases.push_back({"vtable offset leading before the buffer", b, false});
  }
  {
    // 30 entries make a 64-byte vtable and an 80-byte buffer with the table at 72; entries 24..29
    // hold 0xFFFF, which would point far past the end if the check looked at them.
    std::vector<uint16_t> entries(30, 0xFFFF);
    for (int k = 0; k < 24; ++k) entries[static_cast<size_t>(k)] = 0;
    cases.push_back({"vtable entries beyond the net's 24 slots are not looked at", Crafted(entries, 8).b, true});
    entries[23] = 0xFFFF;
    // Slot 23 at table + 65535 lies far past the 80-byte buffer.
    cases.push_back({"slot 23 (32-bit scalar) outside the buffer", Crafted(entries, 8).b, false});
  }
  return cases;
}

std::vector<Case> fieldCases() {
  std::vector<Case> cases;
  // Slot 4 (feature_map_bytes, 32-bit) and slot 3 (reserved_3, 8-bit) at odd positions: scalars are
  // not tested for alignment, only for lying inside the buffer.
  cases.push_back({"unaligned 32-bit scalar", Crafted(oneField(4, 5), 12).b, true});
  // Three entries put the table at 20 in a 32-byte buffer, so the 8-bit field at table + 11 is
  // byte 31, the last one.
  cases.push_back({"unaligned 8-bit scalar at the last byte", Crafted(oneField(3, 11), 12).b, true});
  // The table is at 24 in a 36-byte buffer, so 4 bytes from table + 9 would end at byte 37.
  cases.push_back({"32-bit scalar ending past the buffer", Crafted(oneField(4, 9), 12).b, false});

  // Slot 1 (framework): an offset at table + 4 to a string at table + 8, characters from table + 12.
  auto withString = [](uint32_t length, const std::string& bytes, size_t after) {
    // Two entries put the table at 16; the offset at table + 4 holding 4 reaches the length word
    // at table + 8.
    Crafted c(oneField(1, 4), after);
    put<uint32_t>(c.b, c.table + 4, 4);
    put<uint32_t>(c.b, c.table + 8, length);
    // Copying stops at the buffer's end, so a shorter buffer simply loses the bytes that would not
    // fit.
    for (size_t i = 0; i < bytes.size() && c.table + 12 + i < c.b.size(); ++i) c.b[c.table + 12 + i] = bytes[i];
    return c;
  };
  // Length word, "abc" and its terminator take table + 8 to table + 16, exactly the 16 bytes after
  // the table.
  cases.push_back({"terminated string", withString(3, std::string("abc\0", 4), 16).b, true});
  cases.push_back({"string whose byte after the last character is not 0", withString(3, "abcd", 16).b, false});
  // With 15 bytes after the table, the terminator's position table + 15 is the buffer size, one
  // past the end.
  cases.push_back({"string whose terminator would lie past the end", withString(3, "abc", 15).b, false});
  // The terminator would lie about 2 GiB past a buffer of a few dozen bytes.
  cases.push_back({"string length 0x7FFFFFFF", withString(0x7FFFFFFF, "", 16).b, false});
  {
    Crafted c = withString(3, std::string("abc\0", 4), 16);
    const size_t at = c.table + 4;
    // Patches only the offset, so each case differs from the valid string in that one word: 12
    // reaches table + 16, the end, and 5 reaches table + 9.
    put<uint32_t>(c.b, at, 0);
    cases.push_back({"offset of value 0", c.b, false});
    put<uint32_t>(c.b, at, 0x80000004u);
    cases.push_back({"offset with the top bit set", c.b, false});
    put<uint32_t>(c.b, at, 12);
    cases.push_back({"offset landing past the end", c.b, false});
    put<uint32_t>(c.b, at, 5);
    cases.push_back({"string at a position not a multiple of 4", c.b, false});
  }
  {
    // The field is at table + 5 = 21, and 7 leads to 28, an aligned spot inside the buffer, so the
    // field's own position is all that is wrong.
    Crafted c(oneField(1, 5), 24);  // the offset itself at an odd position
    put<uint32_t>(c.b, c.table + 5, 7);
    cases.push_back({"offset field at a position not a multiple of 4", c.b, false});
  }

  // Slot 16 (input_ids, [int]): an offset at table + 4 to a vector at table + 8.
  auto withIntVector = [](uint32_t count, size_t after) {
    // Seventeen entries make a 38-byte vtable and put the table at 48; the count is at table + 8
    // and the elements start at table + 12.
    Crafted c(oneField(16, 4), after);
    put<uint32_t>(c.b, c.table + 4, 4);
    put<uint32_t>(c.b, c.table + 8, count);
    return c.b;
  };
  // Two ints end at table + 20, exactly the 20 bytes given after the table.
  cases.push_back({"[int] of 2 elements", withIntVector(2, 8 + 4 + 8), true});
  cases.push_back({"[int] ending past the buffer", withIntVector(3, 8 + 4 + 8), false});
  // 536,870,910 ints are 2,147,483,640 bytes, under 2^31 but far beyond a 64-byte buffer.
  cases.push_back({"[int] of 536,870,910 elements in a small buffer", withIntVector(536870910, 64), false});
  // 536,870,911 ints are 2,147,483,644 bytes, which with their 4-byte count reach exactly 2^31.
  cases.push_back({"[int] of 536,870,911 elements", withIntVector(536870911, 64), false});

  // Slot 14 (reserved_14, [string]) with one element: vector at table + 8, string at table + 16.
  auto withStringVector = [](char terminator) {
    // Fifteen entries put the table at 44; the vector at table + 8 holds one element, an offset of
    // 4 from table + 12 to a string at table + 16 whose two characters are followed by the
    // terminator at table + 22.
    Crafted c(oneField(14, 4), 24);
    put<uint32_t>(c.b, c.table + 4, 4);
    put<uint32_t>(c.b, c.table + 8, 1);
    put<uint32_t>(c.b, c.table + 12, 4);
    put<uint32_t>(c.b, c.table + 16, 2);
    c.b[c.table + 20] = 'x', c.b[c.table + 21] = 'y', c.b[c.table + 22] = terminator;
    return c.b;
  };
  cases.push_back({"[string] element terminated", withStringVector('\0'), true});
  cases.push_back({"[string] element unterminated", withStringVector('z'), false});
  return cases;
}

// One parameterised fixture holds both case lists.
class LiteVerifierCrafted : public ::testing::TestWithParam<Case> {};

TEST_P(LiteVerifierCrafted, ChecksAsTheFormatRequires) {
  EXPECT_EQ(passes(GetParam().bytes), GetParam().valid) << GetParam().name;
}

// gtest takes only letters, digits and underscores in parameter names, so every other character
// becomes '_': "four bytes" becomes "four_bytes".
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The two prefixes keep the generated test names apart when the two lists share the fixture.
INSTANTIATE_TEST_SUITE_P(Framing, LiteVerifierCrafted, ::testing::ValuesIn(framingAndTableCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Fields, LiteVerifierCrafted, ::testing::ValuesIn(fieldCases()), caseName);

// One layer with a Conv2dParam member; returns the buffer, the type byte and the member positions.
struct UnionModel {
  Bytes b;
  // Position of the param_type byte, which cases overwrite in place.
  size_t type_at;
  // Position of the 32-bit offset to the member.
  size_t member_field;
  // Position of the member table, or 0 when the layer has none.
  size_t member;
};

// The type byte is written as given, even when it does not match the Conv2dParam member, so cases
// can pair any type with that member.
UnionModel convLayerModel(uint8_t type, bool with_member) {
  nolktest::LiteModelBuilder builder;
  nolktest::LiteLayerDef layer;
  layer.name = "conv";
  layer.type = "Conv2D";
  layer.param_type = type;
  const std::vector<uint8_t> pads{1, 1, 1, 1}, strides{1, 1}, dilations{1, 1};
  if (with_member) {
    layer.param = lite::CreateConv2dParamDirect(builder.fbb(), &pads, &strides, &dilations, 1, true).Union();
  }
  builder.addLayer(layer);
  UnionModel m;
  m.b = builder.finish();
  // Slot 6 of the net is layers; the builder's only layer is element 0.
  const size_t layer_table = nolktest::tableElement(m.b, nolktest::rootTable(m.b), 6, 0);
  // Slots 12 and 13 of the layer are param_type and param.
  m.type_at = fieldAt(m.b, layer_table, 12);
  m.member_field = fieldAt(m.b, layer_table, 13);
  m.member = m.member_field == 0 ? 0 : follow(m.b, m.member_field);
  return m;
}

TEST(LiteVerifierUnion, TypeNumberDecidesWhetherAndHowTheMemberIsVerified) {
  struct UnionCase {
    const char* name;
    uint8_t built_type;
    bool with_member;
    int patched_type;        // -1: keep
    bool break_member;       // point the member's vtable outside the buffer
    bool break_member_offset;
    bool valid;
  };
  // Type 0 skips the member's contents but not the offset to it; types 120 and 255 are refused
  // whether or not a member exists.
  const UnionCase cases[] = {
      {"type 1 with its member", 1, true, -1, false, false, true},
      {"type 1 with a broken member", 1, true, -1, true, false, false},
      {"type 119 with a broken member", 1, true, 119, true, false, false},
      {"type 0: the member is not verified", 1, true, 0, true, false, true},
      {"type 0: the member offset is still checked", 1, true, 0, false, true, false},
      {"type 120 with a valid member", 1, true, 120, false, false, false},
      {"type 7, no member", 7, false, -1, false, false, true},
      {"type 119, no member", 119, false, -1, false, false, true},
      {"type 120, no member", 120, false, -1, false, false, false},
      {"type 255, no member", 255, false, -1, false, false, false},
  };
  for (const auto& c : cases) {
    UnionModel m = convLayerModel(c.built_type, c.with_member);
    ASSERT_NE(m.type_at, 0u) << c.name;
    // Confirms that the builder wrote the member only when it was asked to, so every case starts
    // from the layout it assumes.
    ASSERT_EQ(m.member != 0, c.with_member) << c.name;
    if (c.patched_type >= 0) m.b[m.type_at] = static_cast<uint8_t>(c.patched_type);
    // The member's vtable position becomes member - 0x40000000, before the start of the buffer.
    if (c.break_member) put<int32_t>(m.b, m.member, 0x40000000);
    // An offset of 0 points at itself, which the check refuses.
    if (c.break_member_offset) put<uint32_t>(m.b, m.member_field, 0);
    EXPECT_EQ(passes(m.b), c.valid) << c.name;
  }
}

// Calls the member check directly: a missing member passes for types 0 and 1, and type 120 fails
// with or without one.
TEST(LiteVerifierUnion, OpParamEntryPoint) {
  UnionModel m = convLayerModel(1, true);
  nolkllm::LiteModelVerifier verifier(m.b.data(), m.b.size());
  const uint8_t* member = m.b.data() + m.member;
  EXPECT_TRUE(nolkllm::verifyLiteOpParam(verifier, member, 1));
  EXPECT_TRUE(nolkllm::verifyLiteOpParam(verifier, nullptr, 1));
  EXPECT_TRUE(nolkllm::verifyLiteOpParam(verifier, nullptr, 0));
  EXPECT_FALSE(nolkllm::verifyLiteOpParam(verifier, nullptr, 120));
  EXPECT_FALSE(nolkllm::verifyLiteOpParam(verifier, member, 120));
}

TEST(LiteVerifierSubTable, ShapeAndQuantInfoEntryPoints) {
  nolktest::LiteModelBuilder builder;
  nolktest::LiteTensorDef tensor;
  tensor.dims = {1, 3, 4, 4};
  tensor.has_quant = true;
  tensor.quant.scale = {0.5f};
  tensor.quant.zero_point = {3};
  builder.addTensor(tensor);
  Bytes b = builder.finish();
  // Net slot 7 is tensors; the tensor's slot 4 is shape and slot 5 is quant.
  const size_t tensor_table = nolktest::tableElement(b, nolktest::rootTable(b), 7, 0);
  const size_t shape = follow(b, fieldAt(b, tensor_table, 4));
  const size_t quant = follow(b, fieldAt(b, tensor_table, 5));
  // Positions of the length words of dims (shape slot 0) and scale (quant slot 2), which are
  // patched below.
  const size_t dims_count = follow(b, fieldAt(b, shape, 0));
  const size_t scale_count = follow(b, fieldAt(b, quant, 2));
  {
    nolkllm::LiteModelVerifier verifier(b.data(), b.size());
    EXPECT_TRUE(nolkllm::verifyLiteSubTable(reinterpret_cast<const lite::LiteShape*>(b.data() + shape), verifier));
    EXPECT_TRUE(nolkllm::verifyLiteSubTable(reinterpret_cast<const lite::LiteQuantInfo*>(b.data() + quant), verifier));
  }
  // 1000 elements would run far past the buffer's end.
  put<uint32_t>(b, dims_count, 1000);
  put<uint32_t>(b, scale_count, 1000);
  // A new verifier over the patched bytes, so the earlier passing checks carry no table count into
  // these.
  nolkllm::LiteModelVerifier verifier(b.data(), b.size());
  EXPECT_FALSE(nolkllm::verifyLiteSubTable(reinterpret_cast<const lite::LiteShape*>(b.data() + shape), verifier));
  EXPECT_FALSE(nolkllm::verifyLiteSubTable(reinterpret_cast<const lite::LiteQuantInfo*>(b.data() + quant), verifier));
  EXPECT_FALSE(passes(b));
}

// A model with every kind of content the builder writes passes, and the second check on the same
// verifier object (as the readers run it) passes too.
TEST(LiteVerifierModel, SampleModelPassesBothChecks) {
  // Each weights kind the sample builder is given, 0 included, is checked through both entry
  // points.
  for (uint8_t weights_kind : {1, 9, 10, 0}) {
    const Bytes b = nolktest::sampleLiteModel(weights_kind);
    nolkllm::LiteModelVerifier verifier(b.data(), b.size());
    const lite::LiteNet* net = nolkllm::checkLiteModelBuffer(verifier);
    ASSERT_NE(net, nullptr) << "weights kind " << int{weights_kind};
    EXPECT_EQ(net->name()->str(), "sample");
    EXPECT_TRUE(nolkllm::verifyLiteModel(net, verifier));
    // The sample's second and third layers carry Conv2dParam and SplitVParam, so reading them
    // proves the union members came through.
    ASSERT_EQ(net->layers()->size(), 3u);
    EXPECT_EQ(net->layers()->Get(1)->param_as_Conv2dParam()->pads()->size(), 4u);
    EXPECT_EQ(net->layers()->Get(2)->param_as_SplitVParam()->split_dim(), 1);
    EXPECT_EQ(net->weights()->kind(), weights_kind);
  }
}

// Sizes the FlatBuffers verifier cannot take (2 GiB - 1 and more) are refused without reading; so is a
// root outside the buffer.
TEST(LiteVerifierModel, OversizedBufferAndForeignRootAreRefused) {
  const Bytes b = nolktest::sampleLiteModel();
  // Only the claimed size is oversized, while the pointer is the real sample; refusal must come
  // before any read past the real end.
  for (size_t size : {size_t{0x7FFFFFFF}, size_t{0x80000000}, ~size_t{0}}) {
    nolkllm::LiteModelVerifier verifier(b.data(), size);
    EXPECT_EQ(nolkllm::checkLiteModelBuffer(verifier), nullptr) << size;
  }
  nolkllm::LiteModelVerifier verifier(b.data(), b.size());
  EXPECT_FALSE(nolkllm::verifyLiteModel(nullptr, verifier));
  // A root at one past the end of the buffer.
  EXPECT_FALSE(nolkllm::verifyLiteModel(reinterpret_cast<const lite::LiteNet*>(b.data() + b.size()), verifier));
}

TEST(LiteVerifierModel, EmptyLayerListPasses) {
  // A builder with nothing added gives a net without layers.
  EXPECT_TRUE(passes(nolktest::LiteModelBuilder().finish()));
}

// Builds, from the compiled schema's type table, a member of `type` with every field present: scalars
// set to 1, strings "x", vectors of two elements.
Bytes fullMemberModel(uint8_t type) {
  // Strings and vectors are created before StartTable, because FlatBuffers does not allow creating
  // objects while a table is being built.
  flatbuffers::FlatBufferBuilder fbb;
  const flatbuffers::TypeTable* params = lite::OpParamTypeTable();
  const flatbuffers::TypeTable* member = params->type_refs[params->type_codes[type].sequence_ref]();
  std::vector<flatbuffers::Offset<void>> offsets(member->num_elems);
  for (size_t k = 0; k < member->num_elems; ++k) {
    const auto code = member->type_codes[k];
    if (code.base_type == flatbuffers::ET_STRING) {
      offsets[k] = fbb.CreateString("x").Union();
    } else if (code.is_repeating) {
      // Element types up to ET_UCHAR (union type, bool, char, uchar) take one byte, so they get a
      // byte vector; every other element type gets 32-bit elements.
      const bool bytes = code.base_type <= flatbuffers::ET_UCHAR;
      offsets[k] = bytes ? fbb.CreateVector(std::vector<uint8_t>{1, 2}).Union()
                         : fbb.CreateVector(std::vector<int32_t>{1, 2}).Union();
    }
  }
  const auto start = fbb.StartTable();
  for (size_t k = 0; k < member->num_elems; ++k) {
    const auto code = member->type_codes[k];
    // The same slot-to-voffset rule as atSlot in the schema test: slot k at 4 + 2k.
    const auto field = static_cast<flatbuffers::voffset_t>(4 + 2 * k);
    if (code.base_type == flatbuffers::ET_STRING || code.is_repeating) {
      fbb.AddOffset(field, offsets[k]);
    } else if (code.base_type <= flatbuffers::ET_UCHAR) {
      // The value 1 differs from the default 0, so AddElement writes the field instead of leaving
      // it out.
      fbb.AddElement<uint8_t>(field, 1, 0);
    } else {
      fbb.AddElement<uint32_t>(field, 1, 0);
    }
  }
  // EndTable gives the member's raw offset, wrapped so the layer can store it as a union value.
  const flatbuffers::Offset<void> param(fbb.EndTable(start));
  const auto name = fbb.CreateString("layer");
  lite::LiteLayerBuilder layer(fbb);
  layer.add_name(name);
  layer.add_param_type(static_cast<lite::OpParam>(type));
  layer.add_param(param);
  const auto layers = fbb.CreateVector(std::vector<flatbuffers::Offset<lite::LiteLayer>>{layer.Finish()});
  lite::LiteNetBuilder net(fbb);
  net.add_layers(layers);
  fbb.Finish(net.Finish());
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

TEST(LiteVerifierModel, EveryUnionMemberWithAllFieldsPasses) {
  for (int type = 1; type <= 119; ++type) {
    EXPECT_TRUE(passes(fullMemberModel(static_cast<uint8_t>(type)))) << "union type " << type;
  }
}

// A net with `triples` empty tables besides itself, each reached through reserved_22.
Bytes netWithTables(size_t triples) {
  // The initial capacity grows with the number of tables.
  flatbuffers::FlatBufferBuilder fbb(triples * 8 + 1024);
  std::vector<flatbuffers::Offset<lite::LiteTriple>> offsets(triples);
  // A triple with no fields is the smallest table the schema offers.
  for (auto& o : offsets) o = lite::CreateLiteTriple(fbb);
  const auto vector = fbb.CreateVector(offsets);
  lite::LiteNetBuilder net(fbb);
  net.add_reserved_22(vector);
  fbb.Finish(net.Finish());
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// The table count is not reset between checks: readers check the root twice with one verifier, so the
// second check fails once the two together exceed 1,000,000 tables.
TEST(LiteVerifierModel, SecondCheckContinuesTheTableCount) {
  // With the net itself, 499,999 triples make 500,000 tables per check, 1,000,000 over two checks;
  // 500,000 triples make 1,000,002, one check too many.
  struct CountCase {
    size_t triples;
    bool second_passes;
  };
  for (const CountCase c : {CountCase{499999, true}, CountCase{500000, false}}) {
    const Bytes b = netWithTables(c.triples);
    nolkllm::LiteModelVerifier verifier(b.data(), b.size());
    const lite::LiteNet* net = nolkllm::checkLiteModelBuffer(verifier);
    ASSERT_NE(net, nullptr) << c.triples;
    EXPECT_EQ(nolkllm::verifyLiteModel(net, verifier), c.second_passes) << c.triples;
    // The same net passes on a new verifier, so the second failure comes from the carried count
    // and not from the bytes.
    nolkllm::LiteModelVerifier fresh(b.data(), b.size());
    EXPECT_TRUE(nolkllm::verifyLiteModel(net, fresh)) << c.triples;
  }
}

}  // namespace
