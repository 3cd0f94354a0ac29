// The lookup tables of an LLM weights file, computed: fp16 -> fp32, and fp16 GELU, SiLU and exp, each
// indexed by the fp16 bit pattern of the argument.
#pragma once

#include <cstdint>
#include <string>

namespace nolktest {

uint16_t floatToHalf(float value);  // round to nearest even
float halfToFloat(uint16_t bits);

// GELU uses the erf form, 0.5 x (1 + erf(x / sqrt 2)); results are rounded to fp16 once from double.
// At the infinities: GELU(-inf) = SiLU(-inf) = -0, exp(-inf) = 0; NaN stays NaN.
double geluReference(double x);
double siluReference(double x);

// The table block as the weights file carries it: kTableSectionSize bytes at the fixed offsets.
const std::string& llmTableBlock();

}  // namespace nolktest
