// Slot layout of every table of the lite model, as the model check walks it: for each slot, what the
// table stores there (an inline scalar of a given width, or an offset to a string, vector or table).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nolkllm {

enum class LiteSlotKind : uint8_t {
  kScalar,       // inline scalar of `width` bytes
  kString,       // offset to a string
  kVector,       // offset to a vector of `width`-byte elements
  kStrings,      // offset to a vector of string offsets
  kTables,       // offset to a vector of offsets to tables of kind `table`
  kTable,        // offset to a table of kind `table`
  kUnionType,    // 8-bit op-parameter type; the next slot holds the member
  kUnionMember,  // offset to the op-parameter table named by the slot before
};

// The tables reached other than through the op-parameter union.
enum class LiteTableId : uint8_t {
  kNet,
  kLayer,
  kTensor,
  kShape,
  kQuantInfo,
  kMemBlock,
  kOpenCLMemBlock,
  kDataBlob,
  kTriple,
};
constexpr int kLiteTableIdCount = 9;

struct LiteSlot {
  LiteSlotKind kind;
  uint8_t width;      // bytes of a scalar or of a vector element
  LiteTableId table;  // target of kTables / kTable
};

struct LiteTableLayout {
  const LiteSlot* slots;
  size_t count;
};

// Highest op-parameter union type; types 1 to this select one parameter table each.
constexpr uint8_t kLiteOpParamMaxType = 119;

const LiteTableLayout& liteTableLayout(LiteTableId id);
// Layout of the parameter table of union type 1 .. kLiteOpParamMaxType.
const LiteTableLayout& liteOpParamLayout(uint8_t type);

}  // namespace nolkllm
