// Lifecycle tests for memory a released object keeps. The leak checker cannot run under the emulator,
// so the allocation seam counts the bytes the heap holds (alloc_fault.h: heldBytes). A test repeats an
// object's whole cycle (build, use, destroy) and reads the held bytes after each round: the first rounds
// may leave what is made once per process (the OpenMP pool and its threads, the state a library builds
// at its first call), after which the figure must stay exactly the same: the count is exact, so a leak
// of a few bytes a cycle shows. A program using this must link nolk_alloc_fault.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nolktest {

// Rounds a cycle runs before its held bytes are taken as settled, and rounds in all.
constexpr int kWarmUpRounds = 3;
constexpr int kLifecycleRounds = 8;

// The held bytes after each of `rounds` runs of `cycle`, less those held before the first. Stops early
// when the cycle fails fatally.
std::vector<long long> heldBytesByRound(const std::function<void()>& cycle, int rounds);

// Runs `cycle` kLifecycleRounds times and fails unless the held bytes after every round past the
// warm-up equal those after the warm-up. Prints the figures under `kind`.
void expectHeldBytesSettle(const std::string& kind, const std::function<void()>& cycle);

}  // namespace nolktest
