// Rotary position embedding of [P, H, D] vectors, rotate-half pairs (k, k + D/2), with the angle tables
// indexed by absolute position (rows of D entries, of which the first D/2 are read).
#pragma once

namespace nolkllm {

// y at position i, head j, from table row n_past + i; the tables may be unaligned. Element D - 1 of an
// odd head size is copied through. Runs on min(P, threads) threads.
void ropeFp32(const float* x, float* y, const float* cos_table, const float* sin_table, int n_past, int P, int H,
              int D, int threads);

}  // namespace nolkllm
