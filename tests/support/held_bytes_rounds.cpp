/*
 * Reads the heap's held bytes through the allocation seam after each run of a cycle, and checks
 * that past the warm-up rounds the figure no longer moves.
 */
#include "tests/support/held_bytes_rounds.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/alloc_fault.h"

namespace nolktest {

std::vector<long long> heldBytesByRound(const std::function<void()>& cycle, int rounds) {
  std::vector<long long> held;
  held.reserve(static_cast<size_t>(rounds));  // no allocation of its own between two readings
  const long long start = heldBytes();
  for (int round = 0; round < rounds; ++round) {
    cycle();
    // A fatal failure ends the rounds early, and the shorter vector then fails the size check in
    // expectHeldBytesSettle.
    if (testing::Test::HasFatalFailure()) break;
    held.push_back(heldBytes() - start);
  }
  return held;
}

void expectHeldBytesSettle(const std::string& kind, const std::function<void()>& cycle) {
  const std::vector<long long> held = heldBytesByRound(cycle, kLifecycleRounds);
  std::string figures;
  for (long long bytes : held) figures += " " + std::to_string(bytes);
  std::printf("%s: bytes held after rounds 1..%zu, over the start:%s\n", kind.c_str(), held.size(), figures.c_str());
  std::fflush(stdout);
  ASSERT_EQ(held.size(), static_cast<size_t>(kLifecycleRounds)) << kind << ": a round failed";
  // Each later round is compared with the last warm-up round. With 3 and 8, rounds 4 to 8 must
  // equal round 3, held[2]. Only the first difference is reported.
  for (int round = kWarmUpRounds + 1; round <= kLifecycleRounds; ++round) {
    if (held[round - 1] != held[kWarmUpRounds - 1]) {
      ADD_FAILURE() << kind << ": the bytes held after round " << round << " differ from those after round "
                    << kWarmUpRounds << " (all rounds:" << figures << ")";
      return;
    }
  }
}

}  // namespace nolktest
