// Byte layout of the LLM weights file, shared by the loader and by the tools that write such files.
// All integers are little-endian and nothing is padded or aligned.
//
//   int32 tensor_num | int32 unused | int32 table_num N | int32 table_size[N] | table bytes
//   | tensor_num records | weights region (to the end of the file)
//
// A record is its fixed part, int32 dims[ndims], then the name bytes without terminator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nolkllm {
namespace llm_weights {

// File header.
constexpr size_t kTensorNumOffset = 0;
constexpr size_t kTableNumOffset = 8;
constexpr size_t kTableSizesOffset = 12;

// Fixed part of a tensor record.
constexpr size_t kRecordNameLenOffset = 0;     // int32
constexpr size_t kRecordNdimsOffset = 4;       // int32
constexpr size_t kRecordDataOffsetOffset = 8;  // int64, from the start of the weights region
constexpr size_t kRecordDataTypeOffset = 16;   // int32
constexpr size_t kRecordRoleExtraOffset = 20;  // int32, carried after the role code
constexpr size_t kRecordGroupSizeOffset = 24;  // int32, values per scale (types 6 and 8)
constexpr size_t kRecordLayoutCodeOffset = 28; // int32, weight arrangement (types 6 and 8)
constexpr size_t kRecordFixedSize = 32;

// The table block is read at fixed offsets, whatever the sizes in the header say.
constexpr int kTableEntries = 65536;         // one entry per fp16 bit pattern
constexpr size_t kTableF16ToF32Offset = 0;   // float[65536]
constexpr size_t kTableGeluF16Offset = 0x40000;  // fp16[65536]
constexpr size_t kTableSiluF16Offset = 0x60000;  // fp16[65536]
constexpr size_t kTableExpF16Offset = 0x80000;   // fp16[65536]
constexpr size_t kTableSectionSize = 0xA0000;    // smallest table block the layout above needs

// Data-type codes of weight records.
constexpr int32_t kDataTypeFp32 = 1;
constexpr int32_t kDataTypeFp16 = 2;
constexpr int32_t kDataTypeInt8 = 6;        // int8 values, then an fp16 scale plane
constexpr int32_t kDataTypeInt4Blocks = 8;  // two 4-bit values per byte, then an fp16 scale plane

// Role codes of weight tensors.
constexpr int32_t kRoleFullShape = 500;
constexpr int32_t kRoleOneValue = 501;  // a tensor with a single dim (bias, scale)

}  // namespace llm_weights
}  // namespace nolkllm
