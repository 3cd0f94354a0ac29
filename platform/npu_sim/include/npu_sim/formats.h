// File formats of the NPU simulator: what the fixture kit writes and the simulator reads.
//
// Compiled graph ("APU graph"): the 8 bytes kGraphMagic, a little-endian u32 JSON length, then a JSON
// descriptor (keys documented in core/graph_desc.h). The whole file may be scrambled like any model
// bytes; a wrong descrambling shows as a bad magic and the load fails.
//
// Shared weights ("SWT1"): a 32-byte header followed by the payload. The payload holds, in this order,
// the fp16 matrices of the part (see core/weights.h for the layout) and then filler bytes; the filler
// makes the payload size odd on purpose, so a loader that splits the file in halves is exercised.
#pragma once

#include <cstdint>

namespace npu_sim {

constexpr char kGraphMagic[8] = {'S', 'I', 'M', 'N', 'P', 'U', 'G', '1'};
constexpr char kWeightsMagic[4] = {'S', 'W', 'T', '1'};

// Little-endian on every supported target; read and written with memcpy.
struct WeightsHeader {
  char magic[4];
  uint32_t part;
  uint64_t seed;
  uint64_t payload_len;
  uint32_t crc32;  // over the payload
  uint32_t reserved;
};
static_assert(sizeof(WeightsHeader) == 32, "weights header is a 32-byte wire record");

// Masked value of a graph's attention mask, by data type (1 fp16, otherwise int16).
constexpr uint16_t kMaskedFp16 = 0xF0E2;   // -10000.0
constexpr uint16_t kMaskedInt16 = 0x8000;  // -32768

// The int16 RoPE quantisation step: the float nearest to 1/32767.
constexpr uint32_t kRopeStepBits = 0x38000100u;

// CRC-32 (IEEE, reflected) of a byte range.
uint32_t crc32(const void* data, uint64_t size);

}  // namespace npu_sim
