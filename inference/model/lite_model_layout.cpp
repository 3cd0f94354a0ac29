/*
 * Gives the model check a fixed slot layout for each lite-model table and for each op-parameter
 * union type, all built at compile time so nothing is allocated. Each table is a constexpr array
 * of LiteSlot entries, one per vtable slot in field order. kTableLayouts is indexed by LiteTableId
 * and kOpParamLayouts by union type. The verifier pairs slot k with vtable entry k, so an entry's
 * position in its array decides which field it describes. Lookups return references into these
 * static tables.
 */
#include "inference/model/lite_model_layout.h"

#include <array>

namespace nolkllm {

namespace {

using K = LiteSlotKind;
using T = LiteTableId;

// Scalar slots carry their byte width, which the verifier checks for bounds only, not alignment.
// The table member is just a filler here, since only kTables and kTable read it.
constexpr LiteSlot kU8{K::kScalar, 1, T::kNet};
constexpr LiteSlot kU32{K::kScalar, 4, T::kNet};
// kStr and kStrs have width 0 because the verifier sizes a string from its stored length (element
// size 1) and a string vector by the offset size, never from width.
constexpr LiteSlot kStr{K::kString, 0, T::kNet};
// Vector widths are element sizes that the verifier multiplies by the stored count. For example,
// kVec64 with a count of 3 must fit 4 + 24 bytes in the buffer.
constexpr LiteSlot kVec8{K::kVector, 1, T::kNet};
constexpr LiteSlot kVec32{K::kVector, 4, T::kNet};
constexpr LiteSlot kVec64{K::kVector, 8, T::kNet};
constexpr LiteSlot kStrs{K::kStrings, 0, T::kNet};
// kUnionType must be followed directly by kUnionMember: table() consumes the two slots as a pair
// and skips the member slot.
constexpr LiteSlot kUnionType{K::kUnionType, 1, T::kNet};
constexpr LiteSlot kUnionMember{K::kUnionMember, 0, T::kNet};
// The argument names the layout the verifier recurses into. For example, tables(T::kLayer) is a
// vector of offsets, each checked with kLayer's layout.
constexpr LiteSlot tables(T t) { return {K::kTables, 0, t}; }
constexpr LiteSlot table(T t) { return {K::kTable, 0, t}; }

// Takes the array by reference so N is its length, which lets each layout's count follow its
// initializer without being written a second time.
template <size_t N>
constexpr LiteTableLayout layout(const LiteSlot (&slots)[N]) {
  return {slots, N};
}

// Tables of the net, in slot order.
constexpr LiteSlot kNet[] = {
    kU32, kStr, kStr, kU8, kU32, kU32, tables(T::kLayer), tables(T::kTensor), tables(T::kMemBlock),
    tables(T::kOpenCLMemBlock), table(T::kDataBlob), kU8, kU8, kU8, kStrs, kStrs, kVec32, kVec32, kVec32,
    kVec32, kVec32, kVec32, tables(T::kTriple), kU32};
// Slots 12 and 13 are the op-parameter union's type and member, adjacent as the pair handling
// requires.
constexpr LiteSlot kLayer[] = {
    kStr, kStr, kU32, kStrs, kStrs, kVec32, kVec32, kVec32, kVec32, kVec32,
    tables(T::kShape), table(T::kQuantInfo), kUnionType, kUnionMember, kVec32, kU8, kU8, kU8};
constexpr LiteSlot kTensor[] = {kU32, kU32, kU32, kU8, table(T::kShape), table(T::kQuantInfo), kU32};
constexpr LiteSlot kShape[] = {kVec32};
constexpr LiteSlot kQuantInfo[] = {kVec32, kVec32, kVec32, kVec32, kU32};
constexpr LiteSlot kMemBlock[] = {kU32, kVec32, kU8};
constexpr LiteSlot kOpenCLMemBlock[] = {kVec32, kVec32, kU8};
constexpr LiteSlot kDataBlob[] = {kVec32, kU8, kVec8, kVec8, kVec32, kVec64, kVec32, kVec8};
constexpr LiteSlot kTriple[] = {kU32, kU32, kU32};

// The layouts must be listed in LiteTableId order, because liteTableLayout indexes by the enum's
// value: kNet is 0 and kTriple is 8, which gives the count of 9.
constexpr LiteTableLayout kTableLayouts[kLiteTableIdCount] = {
    layout(kNet),      layout(kLayer),          layout(kTensor),   layout(kShape), layout(kQuantInfo),
    layout(kMemBlock), layout(kOpenCLMemBlock), layout(kDataBlob), layout(kTriple),
};

// Parameter tables; tables with the same field kinds share one slot list.
constexpr LiteSlot kConv[] = {kVec8, kVec8, kVec8, kU8, kU8, kU8};
// A shared list fits only while every table using it keeps the same field kinds in the same order.
// If one op's fields change, that op needs its own list.
constexpr LiteSlot kGroupConv[] = {kU32, kVec8, kVec8, kVec8, kU8, kU8};
constexpr LiteSlot kPooling[] = {kVec8, kVec8, kVec8, kU8, kU8, kU8, kU8};
constexpr LiteSlot kArithmetic[] = {kStr, kU32, kU32, kU32, kU8, kU8};
constexpr LiteSlot kBiLstm[] = {kU8, kU32, kU32, kU8, kU8, kU32, kU32, kU32, kU32};
constexpr LiteSlot kStackRnn[] = {kU8, kU32, kU32, kU8, kU32, kU32, kU32};
constexpr LiteSlot kYolo[] = {kVec32, kVec32, kVec32, kVec8, kU32, kU32};
constexpr LiteSlot kBatchMatMul[] = {kStr, kU8, kU8, kU8};
constexpr LiteSlot kByte[] = {kU8};
constexpr LiteSlot kTwoBytes[] = {kU8, kU8};
constexpr LiteSlot kThreeBytes[] = {kU8, kU8, kU8};
constexpr LiteSlot kFourBytes[] = {kU8, kU8, kU8, kU8};
constexpr LiteSlot kSevenBytes[] = {kU8, kU8, kU8, kU8, kU8, kU8, kU8};
constexpr LiteSlot kWord[] = {kU32};
constexpr LiteSlot kTwoWords[] = {kU32, kU32};
constexpr LiteSlot kFourWords[] = {kU32, kU32, kU32, kU32};
constexpr LiteSlot kByteWordWord[] = {kU8, kU32, kU32};
constexpr LiteSlot kByteWordWordByte[] = {kU8, kU32, kU32, kU8};
constexpr LiteSlot kWordByte[] = {kU32, kU8};
constexpr LiteSlot kWordByteByte[] = {kU32, kU8, kU8};
constexpr LiteSlot kWordWordByte[] = {kU32, kU32, kU8};
constexpr LiteSlot kThreeWordsByte[] = {kU32, kU32, kU32, kU8};
constexpr LiteSlot kWordWordString[] = {kU32, kU32, kStr};
constexpr LiteSlot kWordByteString[] = {kU32, kU8, kStr};
constexpr LiteSlot kWordString[] = {kU32, kStr};
constexpr LiteSlot kString[] = {kStr};
constexpr LiteSlot kWordVec8[] = {kU32, kVec8};
constexpr LiteSlot kVec8Only[] = {kVec8};
constexpr LiteSlot kVec8ByteByte[] = {kVec8, kU8, kU8};
constexpr LiteSlot kVec8WordWord[] = {kVec8, kU32, kU32};
constexpr LiteSlot kTwoVec8[] = {kVec8, kVec8};
constexpr LiteSlot kTwoVec8ByteByte[] = {kVec8, kVec8, kU8, kU8};
constexpr LiteSlot kVec32Only[] = {kVec32};
constexpr LiteSlot kVec32Word[] = {kVec32, kU32};
constexpr LiteSlot kVec32Byte[] = {kVec32, kU8};
constexpr LiteSlot kVec32ByteByte[] = {kVec32, kU8, kU8};
constexpr LiteSlot kVec32StringWord[] = {kVec32, kStr, kU32};
constexpr LiteSlot kTwoVec32Vec8[] = {kVec32, kVec32, kVec8};
constexpr LiteSlot kWordTwoVec32[] = {kU32, kVec32, kVec32};
constexpr LiteSlot kOpParam119[] = {kVec8, kStr, kU32, kU32, kU32};

// Pairs a union type value with its parameter layout, so types without fields need no entry.
struct TypeLayout {
  uint8_t type;
  LiteTableLayout layout;
};

// Every union type with fields; the others (3, 36, 37, 41, 42, 44 .. 51, 55, 56, 57, 59, 63, 65, 66,
// 68 .. 71, 75, 76, 79, 81, 84 .. 87, 89, 91 .. 94, 109, 111, 116, 117) have none.
constexpr TypeLayout kTypesWithFields[] = {
    {1, layout(kConv)},  // Conv2dParam
    {2, layout(kByteWordWord)},  // BatchNormParam
    {4, layout(kConv)},  // DepthwiseParam
    {5, layout(kWordTwoVec32)},
    {6, layout(kByte)},
    {7, layout(kPooling)},  // PoolingParam
    {8, layout(kWordByte)},
    {9, layout(kByte)},
    {10, layout(kFourBytes)},  // FullyConnectedParam
    {11, layout(kWordWordString)},  // SoftmaxParam
    {12, layout(kWordByteString)},  // ConcatParam
    {13, layout(kByte)},  // AddParam
    {14, layout(kArithmetic)},  // ArithmeticParam
    {15, layout(kByte)},  // L2NormParam
    {16, layout(kFourWords)},
    {17, layout(kByteWordWordByte)},
    {18, layout(kVec32ByteByte)},  // ResizeBilinearParam
    {19, layout(kWord)},
    {20, layout(kVec32StringWord)},  // ReshapeParam
    {21, layout(kWordWordByte)},
    {22, layout(kWord)},  // SpaceToDepthParam
    {23, layout(kByte)},
    {24, layout(kByte)},
    {25, layout(kVec8ByteByte)},  // PadParam
    {26, layout(kWordString)},  // EmbeddingParam
    {27, layout(kTwoVec8ByteByte)},  // BatchToSpaceNDParam
    {28, layout(kTwoVec8)},  // SpaceToBatchNDParam
    {29, layout(kVec8Only)},  // TransposeParam
    {30, layout(kByte)},
    {31, layout(kByte)},
    {32, layout(kByte)},
    {33, layout(kVec32Only)},
    {34, layout(kTwoBytes)},
    {35, layout(kTwoVec32Vec8)},  // StridedSliceParam
    {38, layout(kVec32Word)},
    {39, layout(kTwoWords)},
    {40, layout(kTwoBytes)},
    {43, layout(kWord)},  // ArgMaxParam
    {52, layout(kVec8WordWord)},
    {53, layout(kByte)},
    {54, layout(kVec32Only)},
    {58, layout(kByte)},
    {60, layout(kByte)},
    {61, layout(kThreeWordsByte)},
    {62, layout(kTwoWords)},
    {64, layout(kFourWords)},
    {67, layout(kTwoWords)},
    {72, layout(kBiLstm)},  // BiLstmParam
    {73, layout(kThreeBytes)},
    {74, layout(kStackRnn)},  // StackLstmParam
    {77, layout(kVec32Byte)},  // ResizeNearestNeighborParam
    {78, layout(kWord)},
    {80, layout(kByte)},
    {82, layout(kVec32Word)},  // SplitVParam
    {83, layout(kByte)},
    {88, layout(kSevenBytes)},
    {90, layout(kTwoWords)},
    {95, layout(kTwoWords)},  // LayerNormParam
    {96, layout(kBatchMatMul)},  // BatchMatMulParam
    {97, layout(kConv)},  // DeConv2DParam
    {98, layout(kWord)},  // MeanParam
    {99, layout(kWord)},  // ChannelShuffleParam
    {100, layout(kByte)},  // ActivationParam
    {101, layout(kByte)},  // PixelShuffleParam
    {102, layout(kGroupConv)},  // GroupConv2DParam
    {103, layout(kConv)},  // DepthDeConv2DParam
    {104, layout(kWordByteByte)},  // InstanceNormParam
    {105, layout(kByte)},
    {106, layout(kString)},  // PosEncodeParam
    {107, layout(kStackRnn)},  // StackGruParam
    {108, layout(kWordVec8)},  // CropParam
    {110, layout(kByte)},  // PreluParam
    {112, layout(kYolo)},  // YoloDetectionOutputParam
    {113, layout(kWord)},  // DepthToSpaceParam
    {114, layout(kTwoBytes)},  // LinearChainCRFParam
    {115, layout(kWord)},
    {118, layout(kWord)},
    {119, layout(kOpParam119)},
};

// Every entry first becomes {nullptr, 0}, an empty layout for which the table check visits no
// slots; each listed type then overwrites its own index. Index 0 stays empty, and a type listed
// twice keeps the later layout. For example, type 3 has no entry, gets count 0, and only its
// vtable is checked.
constexpr std::array<LiteTableLayout, kLiteOpParamMaxType + 1> makeOpParamLayouts() {
  std::array<LiteTableLayout, kLiteOpParamMaxType + 1> layouts{};
  for (auto& l : layouts) l = {nullptr, 0};
  for (const auto& t : kTypesWithFields) layouts[t.type] = t.layout;
  return layouts;
}

// Sized kLiteOpParamMaxType + 1 so that type 119 is a valid index.
constexpr std::array<LiteTableLayout, kLiteOpParamMaxType + 1> kOpParamLayouts = makeOpParamLayouts();

}  // namespace

// No range check is made, so id must be one of the nine LiteTableId values.
const LiteTableLayout& liteTableLayout(LiteTableId id) { return kTableLayouts[static_cast<int>(id)]; }

// A type above kLiteOpParamMaxType falls back to index 0's empty layout instead of reading past
// the array. opParam rejects such types before calling here, so the fallback matters only for
// other callers.
const LiteTableLayout& liteOpParamLayout(uint8_t type) {
  return kOpParamLayouts[type <= kLiteOpParamMaxType ? type : 0];
}

}  // namespace nolkllm
