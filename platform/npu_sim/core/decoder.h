// One run of a graph in "decoder" (or "scripted") mode: a tiny quantised transformer slice that sees
// exactly what the mask opens. Per row: x from the embedding (plus Wp times the RoPE row on part 0) or
// from the incoming hidden state; per layer h = rmsnorm(x), q/k/v = W h, rotate-half RoPE on q and k,
// k and v quantised to the cache type (these are the new-key/value outputs), attention over the open
// columns in column order (past cache columns, then the current rows' quantised keys) with a
// max-subtracted softmax, x += Wo o, then each of the layer's adapters adds its folded values (adapter
// j belongs to layer j mod layers and is weighted by j + 1, so the input order matters). The
// last part writes int16 logits of Wout rmsnorm(x), the others the quantised hidden state.
// Arithmetic is float, in a fixed order, built without contraction so an independent reference that
// follows the same formulas matches bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph_desc.h"
#include "core/weights.h"

namespace npu_sim {

struct DecoderIo {
  const uint8_t* input0 = nullptr;
  const uint8_t* mask = nullptr;
  const uint8_t* cos = nullptr;  // rows x hd
  const uint8_t* sin = nullptr;  // rows x hd
  std::vector<const uint8_t*> k_cache, v_cache;  // per layer, at the view start
  std::vector<std::pair<const uint8_t*, uint64_t>> adapters;
  WeightsView weights;
  uint8_t* output0 = nullptr;
  std::vector<uint8_t*> k_new, v_new;
};

// Validates the contents (mask values, never-written visible cache columns, visible padding rows)
// and computes the outputs. Returns 0, or a non-zero code after recording the violation. `graph`
// names the graph in error messages.
int run_decoder(const GraphDesc& g, const DecoderIo& io, const std::string& graph);

// The adapter contribution factor (adapter j folds into E values, added times this and j + 1).
constexpr float kAdapterGain = 0.125f;

}  // namespace npu_sim
