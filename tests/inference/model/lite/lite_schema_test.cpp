// The compiled schema against the format's tables, and the check's slot layouts against the schema.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "inference/model/lite_model_layout.h"
#include "model/lite_model_generated.h"

namespace {

namespace lite = nolkllm::lite;
using nolkllm::LiteSlotKind;
using nolkllm::LiteTableId;

// A FlatBuffers vtable opens with two 16-bit fields, its own size and the table's size, so the
// entry of field slot k sits at byte 4 + 2k; slot 6 (layers), for example, must have the generated
// offset 16.
constexpr bool atSlot(int vtable_offset, int slot) { return vtable_offset == 4 + 2 * slot; }

// Slots the readers depend on, as the format numbers them.
static_assert(atSlot(lite::LiteNet::VT_FRAMEWORK, 1) && atSlot(lite::LiteNet::VT_NAME, 2), "");
// A schema change that shifts any of these fields to another slot stops the build here, instead of
// letting the readers and the check pick up a different field at run time.
static_assert(atSlot(lite::LiteNet::VT_FEATURE_MAP_BYTES, 4) && atSlot(lite::LiteNet::VT_TENSOR_DATA_LEN, 5), "");
static_assert(atSlot(lite::LiteNet::VT_LAYERS, 6) && atSlot(lite::LiteNet::VT_TENSORS, 7), "");
static_assert(atSlot(lite::LiteNet::VT_MEM_BLOCKS, 8) && atSlot(lite::LiteNet::VT_OPENCL_MEM_BLOCKS, 9), "");
static_assert(atSlot(lite::LiteNet::VT_WEIGHTS, 10) && atSlot(lite::LiteNet::VT_DATA_TYPE, 11), "");
static_assert(atSlot(lite::LiteNet::VT_DATA_FORMAT, 12) && atSlot(lite::LiteNet::VT_QUANT_TYPE, 13), "");
static_assert(atSlot(lite::LiteNet::VT_INPUT_IDS, 16) && atSlot(lite::LiteNet::VT_OUTPUT_IDS, 17), "");
static_assert(atSlot(lite::LiteNet::VT_RESERVED_22, 22) && atSlot(lite::LiteNet::VT_RESERVED_23, 23), "");
// Layer slots start at 0 with name, unlike the net, whose slot 0 is reserved_0.
static_assert(atSlot(lite::LiteLayer::VT_NAME, 0) && atSlot(lite::LiteLayer::VT_TYPE, 1), "");
static_assert(atSlot(lite::LiteLayer::VT_ID, 2) && atSlot(lite::LiteLayer::VT_BOTTOM_NAME, 3), "");
static_assert(atSlot(lite::LiteLayer::VT_TOP_NAME, 4) && atSlot(lite::LiteLayer::VT_INPUT_IDS, 5), "");
static_assert(atSlot(lite::LiteLayer::VT_OUTPUT_IDS, 6) && atSlot(lite::LiteLayer::VT_WEIGHT_IDS, 7), "");
static_assert(atSlot(lite::LiteLayer::VT_OUTPUTS, 10) && atSlot(lite::LiteLayer::VT_QUANT, 11), "");
static_assert(atSlot(lite::LiteLayer::VT_PARAM_TYPE, 12) && atSlot(lite::LiteLayer::VT_PARAM, 13), "");
static_assert(atSlot(lite::LiteLayer::VT_BOTTOM_INDEX, 14) && atSlot(lite::LiteLayer::VT_RESERVED_17, 17), "");
// Tensor slots 0 and 1 are reserved, so data_offset is at slot 2.
static_assert(atSlot(lite::LiteTensor::VT_DATA_OFFSET, 2) && atSlot(lite::LiteTensor::VT_DATA_TYPE, 3), "");
static_assert(atSlot(lite::LiteTensor::VT_SHAPE, 4) && atSlot(lite::LiteTensor::VT_QUANT, 5), "");
static_assert(atSlot(lite::LiteTensor::VT_FP16_DATA_OFFSET, 6), "");
static_assert(atSlot(lite::LiteShape::VT_DIMS, 0), "");
static_assert(atSlot(lite::LiteQuantInfo::VT_PARAM_0, 0) && atSlot(lite::LiteQuantInfo::VT_PARAM_1, 1), "");
static_assert(atSlot(lite::LiteQuantInfo::VT_SCALE, 2) && atSlot(lite::LiteQuantInfo::VT_ZERO_POINT, 3), "");
static_assert(atSlot(lite::LiteMemBlock::VT_SIZE, 0) && atSlot(lite::LiteMemBlock::VT_LAYER_IDS, 1), "");
static_assert(atSlot(lite::LiteOpenCLMemBlock::VT_EXTENT, 0) && atSlot(lite::LiteOpenCLMemBlock::VT_LAYER_IDS, 1), "");
// The numbers in the data blob's field names do not follow slot order: data_1 is at slot 3,
// data_10 at slot 6 and data_9 at slot 7.
static_assert(atSlot(lite::LiteDataBlob::VT_KIND, 1) && atSlot(lite::LiteDataBlob::VT_DATA_1, 3), "");
static_assert(atSlot(lite::LiteDataBlob::VT_DATA_10, 6) && atSlot(lite::LiteDataBlob::VT_DATA_9, 7), "");
static_assert(atSlot(lite::Conv2dParam::VT_PADS, 0) && atSlot(lite::Conv2dParam::VT_DILATIONS, 2), "");
static_assert(atSlot(lite::Conv2dParam::VT_USE_BIAS, 4) && atSlot(lite::Conv2dParam::VT_PADDING_METHOD, 5), "");
static_assert(atSlot(lite::PoolingParam::VT_KERNEL_SIZE, 2) && atSlot(lite::PoolingParam::VT_POOLING_TYPE, 5), "");
static_assert(atSlot(lite::FullyConnectedParam::VT_USE_BIAS, 3) && atSlot(lite::SoftmaxParam::VT_AXIS, 1), "");
static_assert(atSlot(lite::ArithmeticParam::VT_PARAM_2, 2) && atSlot(lite::ArithmeticParam::VT_ACTIVATION, 4), "");
static_assert(atSlot(lite::ReshapeParam::VT_PARAM_1, 1) && atSlot(lite::BatchToSpaceNDParam::VT_USE_BIAS, 3), "");
static_assert(atSlot(lite::BiLstmParam::VT_PARAM_5, 5) && atSlot(lite::BiLstmParam::VT_PARAM_8, 8), "");
static_assert(atSlot(lite::StackLstmParam::VT_HIDDEN_SIZE, 4) && atSlot(lite::StackGruParam::VT_PARAM_6, 6), "");
static_assert(atSlot(lite::GroupConv2DParam::VT_GROUP, 0) && atSlot(lite::GroupConv2DParam::VT_USE_BIAS, 5), "");
static_assert(atSlot(lite::InstanceNormParam::VT_PARAM_2, 2) && atSlot(lite::CropParam::VT_PARAM_1, 1), "");
static_assert(atSlot(lite::YoloDetectionOutputParam::VT_SCALE, 3), "");
static_assert(atSlot(lite::YoloDetectionOutputParam::VT_THRESHOLD_1, 5), "");
static_assert(atSlot(lite::LinearChainCRFParam::VT_PARAM_1, 1) && atSlot(lite::OpParam119::VT_RESERVED_4, 4), "");
// Type 0 is NONE and the members run from 1 to 119, so a layer's parameter type byte is meaningful
// only in 0..119; that makes 120 union entries, which the layout test checks through num_elems.
static_assert(lite::OpParam_NONE == 0 && lite::OpParam_MIN == 0 && lite::OpParam_MAX == 119, "");
// Ties the check's upper type bound to the compiled schema, so a schema that gains a member type
// cannot leave the check refusing it or accepting a number that has no table.
static_assert(nolkllm::kLiteOpParamMaxType == lite::OpParam_MAX, "");

// Union members of the op types with a classic operator; every other type N holds `OpParamN`.
const std::map<int, std::string> kRegisteredMembers = {
    {1, "Conv2dParam"},
    {2, "BatchNormParam"},
    {4, "DepthwiseParam"},
    {7, "PoolingParam"},
    {10, "FullyConnectedParam"},
    {11, "SoftmaxParam"},
    {12, "ConcatParam"},
    {13, "AddParam"},
    {14, "ArithmeticParam"},
    {15, "L2NormParam"},
    {18, "ResizeBilinearParam"},
    {20, "ReshapeParam"},
    {22, "SpaceToDepthParam"},
    {25, "PadParam"},
    {26, "EmbeddingParam"},
    {27, "BatchToSpaceNDParam"},
    {28, "SpaceToBatchNDParam"},
    {29, "TransposeParam"},
    {35, "StridedSliceParam"},
    {43, "ArgMaxParam"},
    {56, "EqualParam"},
    {72, "BiLstmParam"},
    {74, "StackLstmParam"},
    {77, "ResizeNearestNeighborParam"},
    {82, "SplitVParam"},
    {95, "LayerNormParam"},
    {96, "BatchMatMulParam"},
    {97, "DeConv2DParam"},
    {98, "MeanParam"},
    {99, "ChannelShuffleParam"},
    {100, "ActivationParam"},
    {101, "PixelShuffleParam"},
    {102, "GroupConv2DParam"},
    {103, "DepthDeConv2DParam"},
    {104, "InstanceNormParam"},
    {106, "PosEncodeParam"},
    {107, "StackGruParam"},
    {108, "CropParam"},
    {109, "DecodeParam"},
    {110, "PreluParam"},
    {111, "BatchMultiClassNonMaxSuppressionParam"},
    {112, "YoloDetectionOutputParam"},
    {113, "DepthToSpaceParam"},
    {114, "LinearChainCRFParam"},
    {116, "YoloFocusParam"},
};

// The size is asserted first because the map silently drops a repeated key, so a typo that repeats
// a type number would otherwise only show up as a wrong name further down.
TEST(LiteSchema, UnionMemberOfEachTypeIsItsParameterTable) {
  ASSERT_EQ(kRegisteredMembers.size(), 45u);
  for (int type = 1; type <= 119; ++type) {
    const auto it = kRegisteredMembers.find(type);
    // Types missing from the map get the placeholder name: type 3 expects "OpParam3", while type 1
    // expects "Conv2dParam".
    const std::string expected = it != kRegisteredMembers.end() ? it->second : "OpParam" + std::to_string(type);
    EXPECT_EQ(lite::EnumNameOpParam(static_cast<lite::OpParam>(type)), expected) << "type " << type;
  }
}

// Field names in slot order, as the format lists them.
TEST(LiteSchema, TablesHaveTheFormatsFieldsInSlotOrder) {
  // A generated type table together with the field names the format gives it.
  struct Case {
    const flatbuffers::TypeTable* table;
    std::vector<std::string> fields;
  };
  // Reserved fields are listed too, and each one carries its slot number in its name (reserved_14
  // is slot 14), so a field added or removed in the middle shows up as a mismatch.
  const Case cases[] = {
      {lite::LiteNetTypeTable(),
       {"reserved_0", "framework", "name", "reserved_3", "feature_map_bytes", "tensor_data_len", "layers",
        "tensors", "mem_blocks", "opencl_mem_blocks", "weights", "data_type", "data_format", "quant_type",
        "reserved_14", "reserved_15", "input_ids", "output_ids", "reserved_18", "reserved_19", "reserved_20",
        "reserved_21", "reserved_22", "reserved_23"}},
      {lite::LiteLayerTypeTable(),
       {"name", "type", "id", "bottom_name", "top_name", "input_ids", "output_ids", "weight_ids", "reserved_8",
        "reserved_9", "outputs", "quant", "param_type", "param", "bottom_index", "reserved_15", "reserved_16",
        "reserved_17"}},
      {lite::LiteTensorTypeTable(),
       {"reserved_0", "reserved_1", "data_offset", "data_type", "shape", "quant", "fp16_data_offset"}},
      {lite::LiteShapeTypeTable(), {"dims"}},
      {lite::LiteQuantInfoTypeTable(), {"param_0", "param_1", "scale", "zero_point", "reserved_4"}},
      {lite::LiteMemBlockTypeTable(), {"size", "layer_ids", "reserved_2"}},
      {lite::LiteOpenCLMemBlockTypeTable(), {"extent", "layer_ids", "reserved_2"}},
      {lite::LiteDataBlobTypeTable(),
       {"reserved_0", "kind", "reserved_2", "data_1", "reserved_4", "reserved_5", "data_10", "data_9"}},
      {lite::LiteTripleTypeTable(), {"reserved_0", "reserved_1", "reserved_2"}},
  };
  for (const auto& c : cases) {
    // Copying all num_elems names into a vector makes the comparison cover both order and count,
    // so an extra trailing field fails just as a swapped pair does.
    std::vector<std::string> names(c.table->names, c.table->names + c.table->num_elems);
    EXPECT_EQ(names, c.fields);
  }
}

// Byte width of a scalar element type; slotFromSchema handles strings, sequences and union type
// bytes before it calls this, so the 8 of the default case only applies to the 64-bit scalar
// types.
size_t scalarWidth(flatbuffers::ElementaryType t) {
  switch (t) {
    case flatbuffers::ET_UTYPE:
    case flatbuffers::ET_BOOL:
    case flatbuffers::ET_CHAR:
    case flatbuffers::ET_UCHAR:
      return 1;
    case flatbuffers::ET_SHORT:
    case flatbuffers::ET_USHORT:
      return 2;
    case flatbuffers::ET_INT:
    case flatbuffers::ET_UINT:
    case flatbuffers::ET_FLOAT:
      return 4;
    default:
      return 8;
  }
}

// The generated type table for each table the check knows; the nullptr after the switch is reached
// only for a value outside the enumerators.
const flatbuffers::TypeTable* schemaTable(LiteTableId id) {
  switch (id) {
    case LiteTableId::kNet: return lite::LiteNetTypeTable();
    case LiteTableId::kLayer: return lite::LiteLayerTypeTable();
    case LiteTableId::kTensor: return lite::LiteTensorTypeTable();
    case LiteTableId::kShape: return lite::LiteShapeTypeTable();
    case LiteTableId::kQuantInfo: return lite::LiteQuantInfoTypeTable();
    case LiteTableId::kMemBlock: return lite::LiteMemBlockTypeTable();
    case LiteTableId::kOpenCLMemBlock: return lite::LiteOpenCLMemBlockTypeTable();
    case LiteTableId::kDataBlob: return lite::LiteDataBlobTypeTable();
    case LiteTableId::kTriple: return lite::LiteTripleTypeTable();
  }
  return nullptr;
}

// The slot the check expects where the schema declares field k of `table`.
nolkllm::LiteSlot slotFromSchema(const flatbuffers::TypeTable* table, size_t k) {
  const flatbuffers::TypeCode code = table->type_codes[k];
  const auto type = static_cast<flatbuffers::ElementaryType>(code.base_type);
  // sequence_ref indexes type_refs, an array of functions that each return a referenced type
  // table; a negative value means the field refers to no table, enum or union.
  const flatbuffers::TypeTable* ref = code.sequence_ref >= 0 ? table->type_refs[code.sequence_ref]() : nullptr;
  LiteTableId target = LiteTableId::kNet;
  // Finds the table id whose type table is the same object as ref; if ref is null or is not one of
  // the check's tables (an enum or a union), target keeps kNet, and the comparison below ignores
  // it.
  for (int id = 0; id < nolkllm::kLiteTableIdCount; ++id) {
    if (ref != nullptr && schemaTable(static_cast<LiteTableId>(id)) == ref) target = static_cast<LiteTableId>(id);
  }
  // The union's type byte is always a 1-byte scalar of its own kind.
  if (type == flatbuffers::ET_UTYPE) return {LiteSlotKind::kUnionType, 1, LiteTableId::kNet};
  if (type == flatbuffers::ET_STRING) {
    // is_repeating tells [string] from string; strings have no fixed width, so it is 0.
    return {code.is_repeating ? LiteSlotKind::kStrings : LiteSlotKind::kString, 0, LiteTableId::kNet};
  }
  if (type == flatbuffers::ET_SEQUENCE) {
    // A sequence that refers to a union is the member offset; any other sequence is a table or a
    // vector of tables, and these also name which table they reach.
    if (ref->st == flatbuffers::ST_UNION) return {LiteSlotKind::kUnionMember, 0, LiteTableId::kNet};
    return {code.is_repeating ? LiteSlotKind::kTables : LiteSlotKind::kTable, 0, target};
  }
  // What remains are scalars and scalar vectors, with their element width: an [int] field gives
  // kVector of width 4, and a bool gives kScalar of width 1.
  return {code.is_repeating ? LiteSlotKind::kVector : LiteSlotKind::kScalar,
          static_cast<uint8_t>(scalarWidth(type)), LiteTableId::kNet};
}

// Compares one layout of the check with one schema table, slot by slot.
void expectLayoutMatchesSchema(const nolkllm::LiteTableLayout& layout, const flatbuffers::TypeTable* table,
                               const std::string& what) {
  // The ASSERT leaves the helper when the counts differ, so the loop never indexes past a shorter
  // slots array.
  ASSERT_EQ(layout.count, table->num_elems) << what;
  for (size_t k = 0; k < layout.count; ++k) {
    const nolkllm::LiteSlot expected = slotFromSchema(table, k);
    const nolkllm::LiteSlot& actual = layout.slots[k];
    EXPECT_EQ(static_cast<int>(actual.kind), static_cast<int>(expected.kind)) << what << " slot " << k;
    EXPECT_EQ(actual.width, expected.width) << what << " slot " << k;
    // Only table slots carry a meaningful target in the expected slot; every other kind holds kNet
    // as filler, so comparing them would test nothing.
    const bool names_table = expected.kind == LiteSlotKind::kTable || expected.kind == LiteSlotKind::kTables;
    if (names_table) {
      EXPECT_EQ(static_cast<int>(actual.table), static_cast<int>(expected.table)) << what << " slot " << k;
    }
  }
}

// Walks every table id, and then every union member type, against the layouts the check uses.
TEST(LiteSchema, CheckLayoutsMatchTheCompiledSchemaForEveryTable) {
  for (int id = 0; id < nolkllm::kLiteTableIdCount; ++id) {
    const auto table_id = static_cast<LiteTableId>(id);
    expectLayoutMatchesSchema(nolkllm::liteTableLayout(table_id), schemaTable(table_id), "table " + std::to_string(id));
  }
  const flatbuffers::TypeTable* params = lite::OpParamTypeTable();
  // Index 0 is NONE, which has no table, so the member loop starts at 1.
  ASSERT_EQ(params->num_elems, 120u);
  for (int type = 1; type <= 119; ++type) {
    // The member's type table is reached through the union's type code for that type;
    // fullMemberModel in the verifier tests looks it up the same way.
    const flatbuffers::TypeTable* member = params->type_refs[params->type_codes[type].sequence_ref]();
    expectLayoutMatchesSchema(nolkllm::liteOpParamLayout(static_cast<uint8_t>(type)), member,
                              std::string("union type ") + std::to_string(type) + " " + params->names[type]);
  }
}

}  // namespace
