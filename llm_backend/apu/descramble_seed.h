// Seed of the model-graph descrambling, shared by both backend libraries and the fixture writers. It is
// a deployment setting: set it at build time with -DQEL_DESCRAMBLE_SEED=<64-bit integer>. The default
// is the generator's own published default seed, a plain development value that protects nothing.
#pragma once

#include <cstdint>

#ifndef QEL_DESCRAMBLE_SEED
#define QEL_DESCRAMBLE_SEED 5489ULL
#endif

namespace qel {

constexpr uint64_t kDescrambleSeed = QEL_DESCRAMBLE_SEED;

}  // namespace qel
