// Calls an assembly kernel through a trampoline that checks the procedure-call standard around it:
// - x19-x28 and d8-d15 hold known values before the call and must hold them after; so must sp and x29;
// - x8-x17 and every vector register the kernel may use freely (and the upper halves of v8-v15) hold
//   junk, and so do the bits of a narrow integer argument above its width, so a kernel that relies on a
//   zeroed register or reads a 32-bit count as 64 bits goes wrong visibly;
// - arguments 9 to 16 go in their stack slots, the unused slots and four words after them hold
//   distinct junk, and none may change (the kernels never write their argument area);
// - a memory fault (a guard page touched) or an illegal instruction inside the kernel is reported
//   instead of ending the test program.
// Arguments are integers or pointers, converted to the kernel's declared parameter types first.
//
// A kernel test puts each input in a GuardedBuffer (filled, then sealed), each output in a
// SentinelBuffer, runs every twin from kernelTwins(plain, dot, nolkllm::cpuHasDotProd()) as
//   const AbiReport r = callKernel(twin.fn, args...);
//   EXPECT_TRUE(r.clean()) << r.problems;
//   EXPECT_EQ(dst.damage(), "");
// and compares the output bytes with the int64 models under tests/inference/runtime/cpu/arm/reference/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace nolktest {

struct AbiReport {
  uint64_t result = 0;   // x0 after the call
  std::string problems;  // one line per broken rule; empty for a clean call
  bool clean() const { return problems.empty(); }
};

// The raw call: `count` argument words, each already in its register or stack-slot form.
AbiReport callKernelWords(const void* fn, const uint64_t* args, size_t count);

namespace detail {

constexpr uint64_t kArgJunk = 0xD15EA5EDD15EA5EDULL;

// An argument word: pointers and 64-bit integers as they are; narrower integers in their low bits
// with junk above: the calling standard leaves those bits open.
template <typename P>
uint64_t argWord(P value) {
  static_assert(std::is_pointer<P>::value || std::is_integral<P>::value,
                "kernel arguments are integers or pointers");
  if constexpr (std::is_pointer<P>::value) {
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (sizeof(P) == 8) {
    return static_cast<uint64_t>(value);
  } else {
    const uint64_t low_mask = (uint64_t{1} << (8 * sizeof(P))) - 1;
    using U = typename std::make_unsigned<P>::type;
    return (kArgJunk & ~low_mask) | static_cast<U>(value);
  }
}

}  // namespace detail

// callKernel(kernel, args...): the arguments are converted to the kernel's parameter types.
template <typename R, typename... P, typename... A>
AbiReport callKernel(R (*fn)(P...), A... args) {
  static_assert(sizeof...(P) == sizeof...(A), "one argument per kernel parameter");
  static_assert(sizeof...(P) <= 16, "at most 16 arguments");
  const uint64_t words[] = {detail::argWord<P>(args)..., 0};
  return callKernelWords(reinterpret_cast<const void*>(fn), words, sizeof...(P));
}

}  // namespace nolktest
