// Wire-level tests of the LLM model schema. Inputs and expected outputs are written out by hand from
// the field table (tag byte = field number << 3 | wire type), never produced by the generated code, so a
// drifted field number, type or packedness fails here.
#include "model/llm_nolk_model.pb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace LLMNolkModel;

// Each int becomes one byte by truncation to char, so arguments are meant to stay in 0..255; a tag
// such as 0x08 is written this way when its field is a single varint or fixed-width value.
std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int x : bytes) s.push_back(static_cast<char>(x));
  return s;
}

// Encodes base-128, low seven bits first, setting the high bit on every byte but the last; e.g.
// 128 gives 0x80 0x01 and 1000 gives 0xE8 0x07. The do-while makes 0 produce the single byte 0x00
// rather than an empty string.
std::string varint(uint64_t v) {
  std::string s;
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    s.push_back(static_cast<char>(byte | (v ? 0x80 : 0)));
  } while (v);
  return s;
}

// A length-delimited record: tag byte, length, payload.
std::string rec(int tag, const std::string& payload) {
  // The tag is pushed as one raw byte, so callers pass the already-computed tag: field 5
  // length-delimited is 5 << 3 | 2 = 42. Example: rec(10, b({2, 3})) yields 0a 02 02 03.
  return std::string(1, static_cast<char>(tag)) + varint(payload.size()) + payload;
}

// Copies the host's in-memory float bytes; these equal the little-endian fixed32 wire form only on
// a little-endian host.
std::string f32(float v) {
  std::string s(4, '\0');
  std::memcpy(&s[0], &v, 4);
  return s;
}

// Same as f32 but for the 8-byte fixed64 form of a double.
std::string f64(double v) {
  std::string s(8, '\0');
  std::memcpy(&s[0], &v, 8);
  return s;
}

// Renders each byte as two lowercase hex digits and a space (0x0A becomes "0a "), so failed byte
// comparisons print readable, aligned dumps.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

// EXPECT rather than ASSERT: a failed parse is recorded with the input dump, and the test goes on
// with whatever the message holds, so later checks report too.
template <class M>
M parsed(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes)) << hex(bytes);
  return m;
}

// Copies a repeated field into a std::vector so EXPECT_EQ can compare it against a braced literal
// and print both sides on failure.
template <class T>
std::vector<T> vec(const google::protobuf::RepeatedField<T>& r) {
  return std::vector<T>(r.begin(), r.end());
}
// Overload for repeated string and bytes fields, which live in RepeatedPtrField rather than
// RepeatedField.
std::vector<std::string> vec(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

using Ints = std::vector<int32_t>;
// 0xC3 opens a two-byte UTF-8 sequence but 0x28 lacks the 10xxxxxx continuation pattern, so this
// pair is invalid UTF-8.
const std::string kBadUtf8 = b({0xC3, 0x28});

// ---- Field numbers, wire types and packedness, message by message ---------------------------------
// Each input mixes the unpacked and packed forms; each message must be written back in canonical form.

TEST(LLMModelWire, ValueMessages) {
  // Tags read as field << 3 | type: 0x08 is ints unpacked and 10 the same field packed; 0x15 is
  // floats as one fixed32 and 18 packed; 26 is a Shape whose dims arrive unpacked (0x08 7); 34 is
  // a QuantInfo holding int32_value 5 (0x28).
  ListValue list = parsed<ListValue>(b({0x08, 1}) + rec(10, b({2, 3})) + b({0x15}) + f32(1.5f) +
                                     rec(18, f32(2.5f)) + rec(26, b({0x08, 7})) + rec(34, b({0x28, 5})));
  // Unpacked and packed records of one field append in arrival order, giving 1 then 2, 3.
  EXPECT_EQ(vec(list.ints()), (Ints{1, 2, 3}));
  EXPECT_EQ(vec(list.floats()), (std::vector<float>{1.5f, 2.5f}));
  ASSERT_EQ(list.shapes_size(), 1);
  EXPECT_EQ(vec(list.shapes(0).dims()), (Ints{7}));
  ASSERT_EQ(list.quant_infos_size(), 1);
  EXPECT_EQ(list.quant_infos(0).int32_value(), 5);
  // Canonical output writes each repeated scalar as a single packed record, including the nested
  // Shape dims, while the QuantInfo's lone varint stays as it was.
  EXPECT_EQ(hex(list.SerializeAsString()), hex(rec(10, b({1, 2, 3})) + rec(18, f32(1.5f) + f32(2.5f)) +
                                              rec(26, rec(10, b({7}))) + rec(34, b({0x28, 5}))));

  // Packed first, unpacked second here, the reverse order of ListValue's input, and the elements
  // still append in arrival order.
  Shape shape = parsed<Shape>(rec(10, b({4})) + b({0x08, 5}));
  EXPECT_EQ(vec(shape.dims()), (Ints{4, 5}));
  EXPECT_EQ(hex(shape.SerializeAsString()), hex(rec(10, b({4, 5}))));

  // 0x0D, 0x15 and 0x19 are fields 1 and 2 as fixed32 and field 3 as fixed64 (3 << 3 | 1 = 25),
  // each followed by a packed record of the same field.
  QuantInfo q = parsed<QuantInfo>(b({0x0D}) + f32(1.0f) + rec(10, f32(2.0f)) + b({0x15}) + f32(3.0f) +
                                  rec(18, f32(4.0f)) + b({0x19}) + f64(5.0) + rec(26, f64(6.0)) +
                                  rec(34, "raw") + b({0x28, 9}));
  EXPECT_EQ(vec(q.float_values_1()), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(vec(q.float_values_2()), (std::vector<float>{3.0f, 4.0f}));
  EXPECT_EQ(vec(q.double_values()), (std::vector<double>{5.0, 6.0}));
  EXPECT_EQ(vec(q.bytes_values()), (std::vector<std::string>{"raw"}));
  EXPECT_EQ(q.int32_value(), 9);
  EXPECT_EQ(hex(q.SerializeAsString()),
            hex(rec(10, f32(1.0f) + f32(2.0f)) + rec(18, f32(3.0f) + f32(4.0f)) + rec(26, f64(5.0) + f64(6.0)) +
                rec(34, "raw") + b({0x28, 9})));

  // DataBlob has two numeric lists (fields 1, 2) followed by five bytes lists at fields 3 to 7
  // (tags 26 to 58).
  DataBlob d = parsed<DataBlob>(b({0x08, 1}) + rec(10, b({2})) + b({0x15}) + f32(0.5f) + rec(18, f32(0.25f)) +
                                rec(26, "c") + rec(34, "d") + rec(42, "e") + rec(50, "f") + rec(58, "g"));
  EXPECT_EQ(vec(d.int32_values()), (Ints{1, 2}));
  EXPECT_EQ(vec(d.float_values()), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(vec(d.bytes_values_3()), (std::vector<std::string>{"c"}));
  EXPECT_EQ(vec(d.bytes_values_4()), (std::vector<std::string>{"d"}));
  EXPECT_EQ(vec(d.bytes_values_5()), (std::vector<std::string>{"e"}));
  EXPECT_EQ(vec(d.bytes_values_6()), (std::vector<std::string>{"f"}));
  EXPECT_EQ(vec(d.bytes_values_7()), (std::vector<std::string>{"g"}));
  EXPECT_EQ(hex(d.SerializeAsString()), hex(rec(10, b({1, 2})) + rec(18, f32(0.5f) + f32(0.25f)) + rec(26, "c") +
                                           rec(34, "d") + rec(42, "e") + rec(50, "f") + rec(58, "g")));
}

TEST(LLMModelWire, AttrValueMembers) {
  // Each case pairs canonical input bytes with the oneof member it must select and a check of that
  // member's value.
  struct Case {
    std::string bytes;
    AttrValue::ValueCase which;
    std::function<void(const AttrValue&)> check;
  } cases[] = {
      {rec(10, "NHWC"), AttrValue::kStringValue, [](const AttrValue& v) { EXPECT_EQ(v.string_value(), "NHWC"); }},
      {b({0x10, 0x7F}), AttrValue::kIntValue, [](const AttrValue& v) { EXPECT_EQ(v.int_value(), 127); }},
      {b({0x1D}) + f32(0.75f), AttrValue::kFloatValue, [](const AttrValue& v) { EXPECT_EQ(v.float_value(), 0.75f); }},
      {b({0x20, 0x01}), AttrValue::kBoolValue, [](const AttrValue& v) { EXPECT_TRUE(v.bool_value()); }},
      {rec(42, rec(10, b({4, 5}))), AttrValue::kListValue,
       [](const AttrValue& v) { EXPECT_EQ(vec(v.list_value().ints()), (Ints{4, 5})); }},
      // A set member is written whatever its value.
      {b({0x10, 0x00}), AttrValue::kIntValue, [](const AttrValue& v) { EXPECT_EQ(v.int_value(), 0); }},
  };
  // Inputs are already canonical, so each must re-serialize byte for byte; the zero-int case
  // proves a set oneof member is written even when its value is the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    AttrValue v = parsed<AttrValue>(c.bytes);
    EXPECT_EQ(v.value_case(), c.which);
    c.check(v);
    EXPECT_EQ(hex(v.SerializeAsString()), hex(c.bytes));
  }
}

TEST(LLMModelWire, TensorAndLayerMessages) {
  // TensorParam: name, Shape, DataBlob and QuantInfo at fields 1 to 4; the DataBlob's unpacked int
  // (0x08 4) must come back packed.
  TensorParam t = parsed<TensorParam>(rec(10, "w") + rec(18, rec(10, b({2, 3}))) + rec(26, b({0x08, 4})) +
                                      rec(34, b({0x28, 6})));
  EXPECT_EQ(t.name(), "w");
  EXPECT_EQ(vec(t.shape().dims()), (Ints{2, 3}));
  EXPECT_EQ(vec(t.data().int32_values()), (Ints{4}));
  EXPECT_EQ(t.quant_info().int32_value(), 6);
  EXPECT_EQ(hex(t.SerializeAsString()), hex(rec(10, "w") + rec(18, rec(10, b({2, 3}))) + rec(26, rec(10, b({4}))) +
                                           rec(34, b({0x28, 6}))));

  // A map entry is a small message: key at field 1, value at field 2, here an AttrValue with
  // int_value 1.
  std::string entry = rec(10, "k") + rec(18, b({0x10, 1}));
  // Fields 7, 8 and 9 (bottom_id, top_id, bottom_index) each mix packed and unpacked records in
  // both orders; field 10 is a tensor and 11 the attr map.
  LayerParam l = parsed<LayerParam>(rec(10, "fc") + b({0x10, 1, 0x18, 2, 0x20, 3}) + rec(42, "in") + rec(50, "out") +
                                    rec(58, b({1, 2})) + b({0x38, 3}) + b({0x40, 4}) + rec(66, b({5})) +
                                    b({0x48, 6}) + rec(74, b({7})) + rec(82, rec(10, "w")) + rec(90, entry));
  EXPECT_EQ(l.name(), "fc");
  EXPECT_EQ(l.type(), 1);
  EXPECT_EQ(l.layer_id(), 2);
  // kind is an enum, so it is cast to int for comparison.
  EXPECT_EQ(static_cast<int>(l.kind()), 3);
  EXPECT_EQ(vec(l.bottom_name()), (std::vector<std::string>{"in"}));
  EXPECT_EQ(vec(l.top_name()), (std::vector<std::string>{"out"}));
  EXPECT_EQ(vec(l.bottom_id()), (Ints{1, 2, 3}));
  EXPECT_EQ(vec(l.top_id()), (Ints{4, 5}));
  EXPECT_EQ(vec(l.bottom_index()), (Ints{6, 7}));
  ASSERT_EQ(l.tensor_size(), 1);
  EXPECT_EQ(l.tensor(0).name(), "w");
  ASSERT_EQ(l.attr().count("k"), 1u);
  EXPECT_EQ(l.attr().at("k").int_value(), 1);
  // Each id list collapses into one packed record; the scalars, names, tensor and map entry are
  // written unchanged.
  EXPECT_EQ(hex(l.SerializeAsString()),
            hex(rec(10, "fc") + b({0x10, 1, 0x18, 2, 0x20, 3}) + rec(42, "in") + rec(50, "out") + rec(58, b({1, 2, 3})) +
                rec(66, b({4, 5})) + rec(74, b({6, 7})) + rec(82, rec(10, "w")) + rec(90, entry)));
}

TEST(LLMModelWire, MemoryPlanMessages) {
  // Entry key 2 maps to a ListValue whose ints are already packed, so the entry bytes survive
  // round-trip intact.
  std::string entry = b({0x08, 2}) + rec(18, rec(10, b({9})));
  // 0x80 0x01 is the two-byte varint for 128; layer_ids mixes unpacked 1 with packed 2; 0x20 sets
  // flag.
  MemBlock m = parsed<MemBlock>(b({0x08, 0x80, 0x01}) + b({0x10, 1}) + rec(18, b({2})) + rec(26, entry) +
                                b({0x20, 1}));
  EXPECT_EQ(m.mem_size(), 128);
  EXPECT_EQ(vec(m.layer_ids()), (Ints{1, 2}));
  ASSERT_EQ(m.graph_to_layer_id().count(2), 1u);
  EXPECT_EQ(vec(m.graph_to_layer_id().at(2).ints()), (Ints{9}));
  EXPECT_TRUE(m.flag());
  EXPECT_EQ(hex(m.SerializeAsString()),
            hex(b({0x08, 0x80, 0x01}) + rec(18, b({1, 2})) + rec(26, entry) + b({0x20, 1})));

  // OpenCLMemBlock uses field 1 for a repeated extent instead of MemBlock's scalar mem_size, so
  // 0x08 16 and packed 8 join into one list.
  OpenCLMemBlock o = parsed<OpenCLMemBlock>(b({0x08, 16}) + rec(10, b({8})) + rec(18, b({1})) + b({0x10, 2}) +
                                            rec(26, entry) + b({0x20, 1}));
  EXPECT_EQ(vec(o.extent()), (Ints{16, 8}));
  EXPECT_EQ(vec(o.layer_ids()), (Ints{1, 2}));
  EXPECT_EQ(vec(o.graph_to_layer_id().at(2).ints()), (Ints{9}));
  EXPECT_TRUE(o.flag());
  EXPECT_EQ(hex(o.SerializeAsString()),
            hex(rec(10, b({16, 8})) + rec(18, b({1, 2})) + rec(26, entry) + b({0x20, 1})));
}

TEST(LLMModelWire, SubGraphAndRoot) {
  // input_layer_id (field 7) mixes packed {0, 5} with unpacked 7, and output_layer_id (field 8)
  // unpacked 1 with packed 2.
  SubGraph g = parsed<SubGraph>(rec(10, "block") + b({0x10, 1}) + rec(26, rec(10, "l0")) + b({0x20, 4}) +
                                rec(42, b({0x08, 3})) + rec(50, rec(10, b({1, 2}))) + rec(58, b({0, 5})) +
                                b({0x38, 7}) + b({0x40, 1}) + rec(66, b({2})));
  EXPECT_EQ(g.graph_name(), "block");
  EXPECT_EQ(g.graph_id(), 1);
  ASSERT_EQ(g.layer_size(), 1);
  EXPECT_EQ(g.layer(0).name(), "l0");
  EXPECT_EQ(g.repeat_count(), 4);
  ASSERT_EQ(g.mem_block_size(), 1);
  EXPECT_EQ(g.mem_block(0).mem_size(), 3);
  ASSERT_EQ(g.opencl_mem_block_size(), 1);
  EXPECT_EQ(vec(g.opencl_mem_block(0).extent()), (Ints{1, 2}));
  EXPECT_EQ(vec(g.input_layer_id()), (Ints{0, 5, 7}));
  EXPECT_EQ(vec(g.output_layer_id()), (Ints{1, 2}));
  // The zero element stays in the packed list: defaults are dropped only for singular scalars,
  // never from repeated fields.
  EXPECT_EQ(hex(g.SerializeAsString()),
            hex(rec(10, "block") + b({0x10, 1}) + rec(26, rec(10, "l0")) + b({0x20, 4}) + rec(42, b({0x08, 3})) +
                rec(50, rec(10, b({1, 2}))) + rec(58, b({0, 5, 7})) + rec(66, b({1, 2}))));

  // A string-keyed attr entry whose AttrValue holds string_value "NHWC".
  std::string entry = rec(10, "data_format") + rec(18, rec(10, "NHWC"));
  // NetMirn skips field 3 (see the unknown-field test); the rest run 1, 2 and 4 through 9 in
  // canonical order, so the round-trip must be exact.
  NetMirn n = parsed<NetMirn>(rec(10, "pytorch") + rec(18, "tiny") + b({0x20, 2}) + rec(42, rec(10, "embed")) +
                              b({0x30, 6}) + rec(58, entry) + rec(66, b({0x08, 5})) + rec(74, rec(10, b({3, 4}))));
  EXPECT_EQ(n.src_framework(), "pytorch");
  EXPECT_EQ(n.name(), "tiny");
  EXPECT_EQ(static_cast<int>(n.net_kind()), 2);
  ASSERT_EQ(n.sub_graph_size(), 1);
  EXPECT_EQ(n.sub_graph(0).graph_name(), "embed");
  EXPECT_EQ(n.net_param(), 6);
  EXPECT_EQ(n.attr().at("data_format").string_value(), "NHWC");
  ASSERT_EQ(n.common_mem_block_size(), 1);
  EXPECT_EQ(n.common_mem_block(0).mem_size(), 5);
  ASSERT_EQ(n.common_opencl_mem_block_size(), 1);
  EXPECT_EQ(vec(n.common_opencl_mem_block(0).extent()), (Ints{3, 4}));
  EXPECT_EQ(hex(n.SerializeAsString()),
            hex(rec(10, "pytorch") + rec(18, "tiny") + b({0x20, 2}) + rec(42, rec(10, "embed")) + b({0x30, 6}) +
                rec(58, entry) + rec(66, b({0x08, 5})) + rec(74, rec(10, b({3, 4})))));
}

// ---- Schema rules -------------------------------------------------------------------------------

TEST(LLMModelRules, EmptyInputIsAValidEmptyModel) {
  NetMirn n;
  // A zero-length buffer is a complete message with every field at its default, and serializing it
  // yields nothing.
  ASSERT_TRUE(n.ParseFromArray("", 0));
  EXPECT_EQ(n.sub_graph_size(), 0);
  EXPECT_TRUE(n.attr().empty());
  EXPECT_EQ(n.common_mem_block_size(), 0);
  EXPECT_EQ(n.SerializeAsString(), "");
  // Absent sub-messages read as empty defaults.
  TensorParam t = parsed<TensorParam>(rec(10, "w"));
  // has_shape reports absence, while shape() still returns a readable default instance with no
  // dims.
  EXPECT_FALSE(t.has_shape());
  EXPECT_EQ(t.shape().dims_size(), 0);
  LayerParam l = parsed<LayerParam>("");
  EXPECT_EQ(l.type(), 0);
  EXPECT_EQ(l.name(), "");
}

TEST(LLMModelRules, PackedRealListsNeedWholeElements) {
  // Packed fixed-width data must be a whole multiple of the element size: 6 bytes is one and a
  // half floats, 12 bytes one and a half doubles, and both parses fail.
  EXPECT_FALSE(ListValue().ParseFromString(rec(18, std::string(6, '\0'))));
  EXPECT_FALSE(QuantInfo().ParseFromString(rec(26, std::string(12, '\0'))));
  // An empty packed record appends nothing and is no error.
  LayerParam l = parsed<LayerParam>(rec(66, ""));
  EXPECT_EQ(l.top_id_size(), 0);
}

// Text fields declared bytes take any bytes; string fields and string map keys refuse invalid UTF-8,
// and with it the whole model. Every case is wrapped into a NetMirn, the one parse entry.
TEST(LLMModelRules, Utf8CheckedOnlyInStringFields) {
  // Wraps layer bytes as NetMirn sub_graph (field 5) holding one layer (field 3), so each
  // layer-level case enters through the root.
  auto layer = [](const std::string& layer_bytes) { return rec(42, rec(26, layer_bytes)); };
  struct Case {
    const char* field;
    bool checked;
    std::function<std::string(const std::string&)> wrap;
  } cases[] = {
      {"AttrValue.string_value", false, [](const std::string& s) { return rec(58, rec(10, "k") + rec(18, rec(10, s))); }},
      {"QuantInfo.bytes_values", false, [&](const std::string& s) { return layer(rec(82, rec(34, rec(34, s)))); }},
      {"DataBlob.bytes_values_3", false, [&](const std::string& s) { return layer(rec(82, rec(26, rec(26, s)))); }},
      {"NetMirn.src_framework", true, [](const std::string& s) { return rec(10, s); }},
      {"NetMirn.name", true, [](const std::string& s) { return rec(18, s); }},
      {"NetMirn.attr key", true, [](const std::string& s) { return rec(58, rec(10, s) + rec(18, "")); }},
      {"SubGraph.graph_name", true, [](const std::string& s) { return rec(42, rec(10, s)); }},
      {"LayerParam.name", true, [&](const std::string& s) { return layer(rec(10, s)); }},
      {"LayerParam.bottom_name", true, [&](const std::string& s) { return layer(rec(42, s)); }},
      {"LayerParam.top_name", true, [&](const std::string& s) { return layer(rec(50, s)); }},
      {"LayerParam.attr key", true, [&](const std::string& s) { return layer(rec(90, rec(10, s))); }},
      {"TensorParam.name", true, [&](const std::string& s) { return layer(rec(82, rec(10, s))); }},
  };
  // Plain ASCII must parse in every case; the invalid pair must fail exactly where the field is
  // checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_TRUE(NetMirn().ParseFromString(c.wrap("ok")));
    EXPECT_EQ(NetMirn().ParseFromString(c.wrap(kBadUtf8)), !c.checked);
  }
  // An unchecked field keeps the invalid bytes exactly as received.
  NetMirn n = parsed<NetMirn>(cases[0].wrap(kBadUtf8));
  EXPECT_EQ(n.attr().at("k").string_value(), kBadUtf8);
}

TEST(LLMModelRules, UnknownFieldsAreKeptAndWrittenLast) {
  // NetMirn field 3 is undeclared: kept, and written back after field 9.
  NetMirn n = parsed<NetMirn>(rec(26, "hi") + rec(74, ""));
  // Unknown records are re-emitted after all known fields, regardless of where they appeared in
  // the input.
  EXPECT_EQ(hex(n.SerializeAsString()), hex(rec(74, "") + rec(26, "hi")));

  // A known field number with the wrong wire type is unknown too: the name stays empty.
  SubGraph g = parsed<SubGraph>(b({0x08, 5}));
  EXPECT_EQ(g.graph_name(), "");
  EXPECT_EQ(hex(g.SerializeAsString()), hex(b({0x08, 5})));

  // 0x48 is field 9 as a varint, beyond ListValue's declared fields; MergeFrom carries unknown
  // fields into the target too.
  ListValue list = parsed<ListValue>(b({0x48, 1}) + rec(34, ""));
  EXPECT_EQ(hex(list.SerializeAsString()), hex(rec(34, "") + b({0x48, 1})));
  ListValue merged;
  merged.MergeFrom(list);
  EXPECT_EQ(hex(merged.SerializeAsString()), hex(rec(34, "") + b({0x48, 1})));

  // 0x60 is field 12, undeclared in LayerParam, and it follows the attr map entry on output.
  LayerParam l = parsed<LayerParam>(b({0x60, 1}) + rec(90, rec(10, "a") + rec(18, "")));
  EXPECT_EQ(hex(l.SerializeAsString()), hex(rec(90, rec(10, "a") + rec(18, "")) + b({0x60, 1})));

  // Inside a map entry unknown records are dropped; in the block itself they stay.
  MemBlock m = parsed<MemBlock>(b({0x28, 1}) + rec(26, b({0x08, 3, 0x18, 9}) + rec(18, "")));
  EXPECT_EQ(hex(m.SerializeAsString()), hex(rec(26, b({0x08, 3}) + rec(18, "")) + b({0x28, 1})));
}

TEST(LLMModelRules, MapsKeepTheLastEntry) {
  // Each call builds one attr entry keyed "data_format"; duplicate keys replace rather than
  // accumulate.
  auto fmt = [](const std::string& v) { return rec(58, rec(10, "data_format") + rec(18, rec(10, v))); };
  NetMirn n = parsed<NetMirn>(fmt("NHWC") + fmt("NCHW"));
  ASSERT_EQ(n.attr().size(), 1u);
  EXPECT_EQ(n.attr().at("data_format").string_value(), "NCHW");

  // A later entry without a value leaves an empty value; value before key and no key are read.
  LayerParam l = parsed<LayerParam>(rec(90, rec(10, "a") + rec(18, b({0x10, 1}))) + rec(90, rec(10, "a")) +
                                    rec(90, rec(18, b({0x10, 2})) + rec(10, "b")) + rec(90, rec(18, b({0x10, 3}))));
  ASSERT_EQ(l.attr().size(), 3u);
  EXPECT_EQ(l.attr().at("a").value_case(), AttrValue::VALUE_NOT_SET);
  EXPECT_EQ(l.attr().at("b").int_value(), 2);
  EXPECT_EQ(l.attr().at("").int_value(), 3);

  // Graph ids: a repeated key replaces the list; only a key maps to an empty list; only a value is key 0.
  MemBlock m = parsed<MemBlock>(rec(26, b({0x08, 3}) + rec(18, rec(10, b({1, 2})))) +
                                rec(26, b({0x08, 3}) + rec(18, rec(10, b({7})))) + rec(26, b({0x08, 4})) +
                                rec(26, rec(18, rec(10, b({8})))));
  ASSERT_EQ(m.graph_to_layer_id().size(), 3u);
  EXPECT_EQ(vec(m.graph_to_layer_id().at(3).ints()), (Ints{7}));
  EXPECT_EQ(m.graph_to_layer_id().at(4).ints_size(), 0);
  EXPECT_EQ(vec(m.graph_to_layer_id().at(0).ints()), (Ints{8}));
}

TEST(LLMModelRules, OneofTakesTheLastMemberAndMergesLists) {
  // The later string member wins, and the cleared int member reads back as 0.
  AttrValue v = parsed<AttrValue>(b({0x10, 7}) + rec(10, "NHWC"));
  EXPECT_EQ(v.value_case(), AttrValue::kStringValue);
  EXPECT_EQ(v.string_value(), "NHWC");
  EXPECT_EQ(v.int_value(), 0);

  // Repeated records of a message-typed oneof member merge, so the ints concatenate into {1, 2,
  // 3}, unlike map entries.
  AttrValue lists = parsed<AttrValue>(rec(42, rec(10, b({1, 2}))) + rec(42, rec(10, b({3}))));
  EXPECT_EQ(vec(lists.list_value().ints()), (Ints{1, 2, 3}));
  // Switching to the float member discards the list, and list_value() then returns the default
  // instance.
  AttrValue then_float = parsed<AttrValue>(rec(42, rec(10, b({1}))) + b({0x1D}) + f32(2.0f));
  EXPECT_EQ(then_float.value_case(), AttrValue::kFloatValue);
  EXPECT_EQ(then_float.list_value().ints_size(), 0);  // the default list

  // Any nonzero varint reads as true; an unset oneof serializes to an empty string.
  EXPECT_TRUE(parsed<AttrValue>(b({0x20, 2})).bool_value());
  EXPECT_EQ(AttrValue().SerializeAsString(), "");
}

TEST(LLMModelRules, EnumsAndIntsKeepAnyValue) {
  // A negative int32 is sign-extended to 64 bits, and 64 bits at seven per byte needs ten bytes.
  const std::string minus_one = varint(static_cast<uint64_t>(-1));  // ten bytes
  ASSERT_EQ(minus_one.size(), 10u);
  const std::string net = b({0x20}) + varint(1000);
  // An enum value outside any declared name is kept as-is and written back unchanged.
  EXPECT_EQ(static_cast<int>(parsed<NetMirn>(net).net_kind()), 1000);
  EXPECT_EQ(hex(parsed<NetMirn>(net).SerializeAsString()), hex(net));
  NetMirn negative = parsed<NetMirn>(b({0x20}) + minus_one);
  EXPECT_EQ(static_cast<int>(negative.net_kind()), -1);
  // The negative enum is written back with the full ten-byte sign-extended varint, not a shorter
  // form.
  EXPECT_EQ(hex(negative.SerializeAsString()), hex(b({0x20}) + minus_one));

  // type is an int32 field and kind an enum; both keep out-of-range values.
  LayerParam l = parsed<LayerParam>(b({0x10}) + minus_one + b({0x20}) + varint(1000));
  EXPECT_EQ(l.type(), -1);
  EXPECT_EQ(static_cast<int>(l.kind()), 1000);
  SubGraph g = parsed<SubGraph>(b({0x10}) + minus_one);
  EXPECT_EQ(g.graph_id(), -1);
  EXPECT_EQ(hex(g.SerializeAsString()), hex(b({0x10}) + minus_one));
  // Only the low 32 bits of a varint count.
  EXPECT_EQ(parsed<MemBlock>(b({0x08}) + varint(0x100000005ull)).mem_size(), 5);
}

TEST(LLMModelRules, MergeAndCopy) {
  // dst holds int32_value 5 and float 1.0; the source below only has float 2.0.
  QuantInfo dst = parsed<QuantInfo>(b({0x28, 5}) + rec(10, f32(1.0f)));
  dst.MergeFrom(parsed<QuantInfo>(rec(10, f32(2.0f))));
  // Fields the source leaves unset keep dst's values, while repeated fields append.
  EXPECT_EQ(dst.int32_value(), 5);
  EXPECT_EQ(vec(dst.float_values_1()), (std::vector<float>{1.0f, 2.0f}));

  MemBlock block = parsed<MemBlock>(b({0x08, 4, 0x20, 1}));
  // Merging an empty block leaves every set scalar as it was.
  block.MergeFrom(MemBlock());
  EXPECT_EQ(block.mem_size(), 4);
  EXPECT_TRUE(block.flag());

  // A copy of a sub-graph owns its layers and blocks.
  auto root = std::make_unique<NetMirn>(parsed<NetMirn>(
      rec(42, rec(10, "g") + rec(26, rec(10, "l") + rec(90, rec(10, "k") + rec(18, b({0x10, 3})))) +
                  rec(42, b({0x08, 9})))));
  // Destroying the root right after the copy proves the copy's nested layers, attr map and blocks
  // do not depend on the original.
  SubGraph copy(root->sub_graph(0));
  root.reset();
  EXPECT_EQ(copy.graph_name(), "g");
  EXPECT_EQ(copy.layer(0).name(), "l");
  EXPECT_EQ(copy.layer(0).attr().at("k").int_value(), 3);
  EXPECT_EQ(copy.mem_block(0).mem_size(), 9);
}

}  // namespace
