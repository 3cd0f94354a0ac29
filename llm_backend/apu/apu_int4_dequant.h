// Block kernels behind the int4 dequantisation: a scalar one for every core and an FP16-arithmetic one
// chosen at run time. Both produce the same bits.
#pragma once

#include <cstdint>

#include "llm_backend/common/half.h"

namespace qel {

void dequant_int4_blocks_scalar(int type, const uint8_t* packed, const half* scales, uint16_t* out,
                                int blocks, float factor);
void dequant_int4_blocks_asimdhp(int type, const uint8_t* packed, const half* scales, uint16_t* out,
                                 int blocks, float factor);
// True when the core has half-precision vector arithmetic.
bool cpu_has_fp16_arith();

}  // namespace qel
