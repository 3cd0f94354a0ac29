/*
 * Seeds a static AbiFrame with the caller's argument words and with distinct fill values, runs the
 * assembly trampoline while SIGSEGV, SIGBUS and SIGILL are caught, and turns what the trampoline
 * recorded into an AbiReport. prepare writes the values to check, runTrampoline returns through
 * siglongjmp if a signal arrives, and abiProblems compares each after-field with the value seeded
 * for it, writing one line per mismatch. The frame, g_jump, g_signal and g_fault_address are
 * shared by the call and the signal handler, so only one call can use them at a time.
 */
#include "tests/support/asm_harness/abi_call.h"

#include <setjmp.h>
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "tests/support/asm_harness/abi_frame.h"

namespace nolktest {

namespace {

constexpr uint64_t kScratchJunk = 0xBADC0FFEE0DDF00DULL;  // not a valid address either
constexpr uint64_t kSlotJunk = 0xDEAD5107000000A0ULL;
constexpr uint64_t kCalleeX = 0xC0DE190000000000ULL;
constexpr uint64_t kCalleeD = 0x0D08000000000000ULL;
constexpr int kCaughtSignals[] = {SIGSEGV, SIGBUS, SIGILL};

sigjmp_buf g_jump;
volatile sig_atomic_t g_signal = 0;
void* volatile g_fault_address = nullptr;

// Records the signal and address, then resumes at the sigsetjmp in runTrampoline with value 1,
// abandoning the rest of the kernel.
void onFault(int sig, siginfo_t* info, void*) {
  g_signal = sig;
  g_fault_address = info->si_addr;
  siglongjmp(g_jump, 1);
}

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016" PRIx64, v);
  return text;
}

// Catches the signals of a faulting kernel on a stack of its own (the kernel may have broken sp) for
// the duration of one call.
class FaultCatcher {
 public:
  // The handler runs on a 64 KiB alternate stack because of SA_ONSTACK. The previous stack and
  // actions are saved here and restored in the destructor, so the handlers last for a single call.
  FaultCatcher() : alt_stack_(1 << 16) {
    stack_t alt{};
    alt.ss_sp = alt_stack_.data();
    alt.ss_size = alt_stack_.size();
    sigaltstack(&alt, &old_stack_);
    struct sigaction act {};
    act.sa_sigaction = onFault;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < kCount; ++i) sigaction(kCaughtSignals[i], &act, &old_actions_[i]);
  }
  ~FaultCatcher() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kCaughtSignals[i], &old_actions_[i], nullptr);
    sigaltstack(&old_stack_, nullptr);
  }

 private:
  static constexpr size_t kCount = sizeof(kCaughtSignals) / sizeof(kCaughtSignals[0]);
  std::vector<uint8_t> alt_stack_;
  stack_t old_stack_{};
  struct sigaction old_actions_[kCount];
};

// With count 3, x_args[0..2] get the arguments and x_args[3..7] get kScratchJunk. Unused stack
// slots get kSlotJunk + i, and x19+i gets kCalleeX plus (19+i)<<8 plus i, so every value differs
// and a swap between them shows up.
void prepare(AbiFrame& frame, const void* fn, const uint64_t* args, size_t count) {
  frame = AbiFrame{};
  frame.fn = reinterpret_cast<uintptr_t>(fn);
  frame.junk = kScratchJunk;
  for (size_t i = 0; i < 8; ++i) frame.x_args[i] = i < count ? args[i] : kScratchJunk;
  for (size_t i = 0; i < 12; ++i) frame.stack[i] = 8 + i < count ? args[8 + i] : kSlotJunk + i;
  for (size_t i = 0; i < 10; ++i) frame.callee_x[i] = kCalleeX + ((19 + i) << 8) + i;
  for (size_t i = 0; i < 8; ++i) {
    frame.callee_v[2 * i] = kCalleeD + ((8 + i) << 8) + i;
    frame.callee_v[2 * i + 1] = kScratchJunk;
  }
}

// Only the low half of each of v8-v15 is checked, since only d8-d15 must be preserved. Stack
// indices 8 to 11 are the guard words.
std::string abiProblems(const AbiFrame& frame) {
  std::string out;
  for (size_t i = 0; i < 10; ++i) {
    if (frame.after_x[i] != frame.callee_x[i]) {
      out += "x" + std::to_string(19 + i) + " not preserved: " + hex(frame.callee_x[i]) + " became " +
             hex(frame.after_x[i]) + "\n";
    }
  }
  for (size_t i = 0; i < 8; ++i) {
    if (frame.after_d[i] != frame.callee_v[2 * i]) {
      out += "d" + std::to_string(8 + i) + " not preserved: " + hex(frame.callee_v[2 * i]) + " became " +
             hex(frame.after_d[i]) + "\n";
    }
  }
  if (frame.after_sp != frame.sp_before) {
    // The signed cast makes an sp left lower than before print as a negative move.
    out += "sp not restored: moved by " + std::to_string(static_cast<int64_t>(frame.after_sp - frame.sp_before)) + "\n";
  }
  if (frame.after_fp != frame.fp_before) out += "x29 not preserved\n";
  for (size_t i = 0; i < 12; ++i) {
    if (frame.after_stack[i] != frame.stack[i]) {
      const std::string where = i < 8 ? "stack argument slot " + std::to_string(i)
                                      : "word " + std::to_string(i - 8) + " above the stack arguments";
      out += where + " written: " + hex(frame.stack[i]) + " became " + hex(frame.after_stack[i]) + "\n";
    }
  }
  return out;
}

// Runs the trampoline; false when the kernel raised one of the caught signals. Kept apart so that no
// local of the caller lives across the jump.
__attribute__((noinline)) bool runTrampoline(AbiFrame* frame) {
  g_signal = 0;
  FaultCatcher catcher;
  // A nonzero savemask makes siglongjmp restore the signal mask, so the caught signal is not left
  // blocked for the next call.
  if (sigsetjmp(g_jump, 1) == 0) nolk_abi_trampoline(frame);
  return g_signal == 0;
}

}  // namespace

AbiReport callKernelWords(const void* fn, const uint64_t* args, size_t count) {
  static AbiFrame frame;  // the trampoline and the fault handler's jump both reach it
  prepare(frame, fn, args, count);
  AbiReport report;
  // After a signal the after-fields were never written, so only the signal line is reported.
  if (!runTrampoline(&frame)) {
    report.problems = std::string(g_signal == SIGILL ? "illegal instruction" : "memory fault") + " (signal " +
                      std::to_string(g_signal) + ") at " + hex(reinterpret_cast<uintptr_t>(g_fault_address)) + "\n";
    return report;
  }
  report.result = frame.result;
  report.problems = abiProblems(frame);
  return report;
}

}  // namespace nolktest
