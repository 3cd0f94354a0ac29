/*
 * Reads the kernel's AArch64 hardware capability word on each call and tests a single feature bit.
 */
#include "base/utils/cpu_features.h"

#include <sys/auxv.h>

namespace nolkllm {

namespace {
// Bit positions of HWCAP_ASIMDHP and HWCAP_ASIMDDP.
constexpr unsigned long kHwcapAsimdHp = 1UL << 10;
constexpr unsigned long kHwcapAsimdDp = 1UL << 20;
}  // namespace

bool cpuHasDotProd() { return (getauxval(AT_HWCAP) & kHwcapAsimdDp) != 0; }

bool cpuHasFp16Arith() { return (getauxval(AT_HWCAP) & kHwcapAsimdHp) != 0; }

}  // namespace nolkllm
