// What the allocation walks of the simulator's fronts share: a walk of an entry that answers 0 or
// refuses with the guard's code and line, and the check that memory running out was never taken for a
// broken contract.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "core/sim_state.h"
#include "npu_sim/sim_control.h"
#include "tests/support/alloc_walk.h"

namespace npusimtest {

// The C library's own allocations fail too: a file the entry could not open for want of memory is
// memory running out, with the guard's line, not a missing file.
inline nolktest::AllocWalk entry_walk(const std::string& entry, std::function<int()> run) {
  nolktest::AllocWalk w;
  w.call = entry;
  w.run = std::move(run);
  w.refusal_codes = {npu_sim::kCheckFailed};
  w.refusal_lines = {entry + ": out of memory"};
  w.reach = nolktest::FaultReach::kWholeProcess;
  return w;
}

// A walk of the first call of a process, each point in a process of its own: the point's process checks
// that the simulator's state was not made before the walked call, so that the call meets its making.
inline nolktest::AllocWalk first_call_walk(const std::string& call, std::function<int()> run) {
  nolktest::AllocWalk w;
  w.call = call;
  w.process_per_point = true;
  w.prepare = [] { ASSERT_FALSE(npu_sim::state_made()) << "the state was made before the first call"; };
  w.run = std::move(run);
  return w;
}

// Every failed check the simulator recorded is a guard's line.
inline void expect_only_memory_errors() {
  for (const std::string& error : npu_sim::errors()) EXPECT_NE(error.find(": out of memory"), std::string::npos) << error;
}

}  // namespace npusimtest
