// One walker for every allocation-failure test. For N = 1, 2, … it brings the object to the state the
// call starts from, makes the Nth allocation of the call fail, runs the call and judges it, until the
// first N whose fault no longer fires: every point of the call is walked, with no counting pass, and a
// walk in which no point fired fails unless the call is declared to allocate nothing (which is then
// checked). Before each point it writes "walk: <call>, <N>, <mode>" to stderr, unbuffered, so a crash,
// an abort or a hang names the point to replay.
//
// A walk declared to allocate nothing, unless it says otherwise, counts the runtimes' allocations too
// (the whole-process reach of alloc_fault.h): a call that makes the C library register a thread-local's
// destructor, or open a FILE, allocates however its own code is written.
//
// Each point checks, in order: `prepare` passed its own checks (else the point ends there, reported, and
// the call is not run); nothing was thrown out of the call; the call refused with one of its refusal
// codes or succeeded; a refusal wrote one of the named whole error lines during the call and left what it
// must keep as it was; a success answered as a clean run (when a check is given); and `afterwards`, run
// on the same object, gives a clean run's answer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/alloc_fault.h"

namespace nolktest {

// What a refusal must leave as it was: `take` reads it after `prepare`, `compare` checks it after a
// refusal. Made by keep().
struct Kept {
  std::function<void()> take;
  std::function<void()> compare;
};

// `read()` before the call equals `read()` after a refusal (its type needs == and gtest printing).
template <class Read>
Kept keep(Read read) {
  using State = decltype(read());
  auto before = std::make_shared<State>();
  return {[read, before] { *before = read(); },
          [read, before] { EXPECT_EQ(read(), *before) << "what the refusal had to leave as it was"; }};
}

struct AllocWalk {
  std::string call;                     // the walked call's name, in every line and failure
  std::function<void()> prepare;        // unfaulted, before each point: the state the call starts from
                                        // (a failed check in it ends the point, reported)
  std::function<int()> run;             // the walked call: 0 when it succeeded, else its code
  std::vector<int> refusal_codes;       // the codes a refusal may give; empty: any non-zero code
  // Whole error lines, one of which every refusal must write during the call: the lines of the refusal's
  // own paths (an entry's "<entry>: out of memory", not a generic step line where the path has its own).
  // Which of them a given point wrote is not checked. Empty: not checked.
  std::vector<std::string> refusal_lines;
  Kept kept;                            // what a refusal leaves as it was (optional)
  std::function<void()> on_success;     // checks the answer of a call that succeeded under a fault
  std::function<void()> on_refusal;     // further checks of a refusal, before `afterwards` (optional)
  std::function<void()> afterwards;     // unfaulted, after each point: a valid sequence, checked
  FaultMode mode = FaultMode::kOnce;
  FaultThreads threads = FaultThreads::kThisThread;
  bool allocates_nothing = false;       // the call must make no counted allocation at all
  // Whose allocations count. Unset: the whole process for a walk declared to allocate nothing, the
  // project's otherwise. A declaration walked in the project's reach says why, where it is made.
  std::optional<FaultReach> reach;
  // Each point's armed call runs on a thread of its own, made before the fault is armed (pair it with
  // FaultThreads::kThisThread): what a call does on a host thread's first use is walked at every point.
  bool fresh_thread = false;
  // Each point, from `prepare` to `afterwards`, runs in a child process of its own, for state made once
  // per process (a library's load, a library's state made on first use). The child prints each of its
  // failed checks as it is taken, so a crash after it cannot hide it; the parent names the point and
  // stops there.
  bool process_per_point = false;
  // Walk every `stride`th point only (1: every point). Allowed for calls of thousands of points;
  // NOLK_WALK_WHOLE=1 in the environment walks every point anyway.
  long stride = 1;
};

struct WalkResult {
  long points = 0;   // points walked whose fault fired
  long refused = 0;  // of those, the calls that refused
};

// Walks `w` as described at the top; gtest failures name the call, the point and the mode.
WalkResult walkAllocations(const AllocWalk& w);

// Both modes in turn (kOnce, then kFromThenOn), with everything else as given.
std::vector<WalkResult> walkAllocationsInBothModes(AllocWalk w);

}  // namespace nolktest
