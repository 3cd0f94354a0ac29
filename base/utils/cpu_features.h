// Processor features the kernels choose from at run time (AArch64 HWCAP bits).
#pragma once

namespace nolkllm {

// The dot-product instructions (SDOT/UDOT).
bool cpuHasDotProd();
// Half-precision vector arithmetic.
bool cpuHasFp16Arith();

}  // namespace nolkllm
