// The block the ABI trampoline reads its call from and writes what it saw after it. Offsets are fixed
// because abi_trampoline.S addresses the fields by number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nolktest {

struct AbiFrame {
  uint64_t fn;                // 0
  uint64_t junk;              // 8: spread into the scratch registers
  uint64_t x_args[8];         // 16: x0-x7
  uint64_t stack[12];         // 80: stack slots of arguments 9-16, then four guard words
  uint64_t callee_v[16];      // 176: v8-v15 as (low check value, high junk) pairs
  uint64_t callee_x[10];      // 304: x19-x28
  uint64_t fp_before;         // 384
  uint64_t result;            // 392
  uint64_t after_x[10];       // 400
  uint64_t after_d[8];        // 480
  uint64_t after_stack[12];   // 544
  uint64_t after_sp;          // 640
  uint64_t after_fp;          // 648
  uint64_t sp_before;         // 656
};

static_assert(offsetof(AbiFrame, x_args) == 16 && offsetof(AbiFrame, stack) == 80 &&
                  offsetof(AbiFrame, callee_v) == 176 && offsetof(AbiFrame, callee_x) == 304 &&
                  offsetof(AbiFrame, fp_before) == 384 && offsetof(AbiFrame, after_x) == 400 &&
                  offsetof(AbiFrame, after_d) == 480 && offsetof(AbiFrame, after_stack) == 544 &&
                  offsetof(AbiFrame, sp_before) == 656,
              "abi_trampoline.S addresses these offsets");

extern "C" void nolk_abi_trampoline(AbiFrame* frame);

}  // namespace nolktest
