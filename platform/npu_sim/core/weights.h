// Shared-weights buffers: header checks and the fp16 matrices a graph computes with.
//
// Payload layout for a graph slice: when it is part 0, Wp (E x 2hd, the absolute-position term fed
// from the RoPE row); per layer Wq, Wk, Wv (H*hd x E each) and Wo (E x H*hd); when it is the last part,
// Wout (V x E); then filler. Matrices are row-major fp16.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph_desc.h"

namespace npu_sim {

struct LayerWeights {
  const uint8_t* wq;
  const uint8_t* wk;
  const uint8_t* wv;
  const uint8_t* wo;
};

struct WeightsView {
  const uint8_t* wp = nullptr;
  std::vector<LayerWeights> layers;
  const uint8_t* wout = nullptr;
};

// Bytes of the matrices a graph slice needs (the payload may be longer: filler).
uint64_t weights_matrix_bytes(const GraphDesc& g);

// Checks magic, part, payload length and CRC of a weights buffer for graph `g`, and points `out` at
// its matrices. On failure returns false and sets `error`.
bool open_weights(const GraphDesc& g, const uint8_t* buf, uint64_t size, WeightsView* out,
                  std::string* error);

}  // namespace npu_sim
