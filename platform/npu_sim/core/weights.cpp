/*
 * Checks a shared-weights buffer against a graph slice and points a view at its fp16 matrices.
 * open_weights uses weights_matrix_bytes as the least payload length the header may claim. It then
 * checks the CRC and walks the payload in layout order.
 */
#include "core/weights.h"

#include <cstring>

#include "npu_sim/formats.h"

namespace npu_sim {

// Counts fp16 elements, then doubles the count for bytes. Example: E=4, H=2, hd=2, one layer,
// middle part: A=4, n=1*4*4*4=64 elements, so 128 bytes.
uint64_t weights_matrix_bytes(const GraphDesc& g) {
  uint64_t E = g.E, A = static_cast<uint64_t>(g.H) * g.hd;
  uint64_t n = static_cast<uint64_t>(g.layers) * 4 * A * E;
  if (g.first_part()) n += E * 2 * g.hd;
  if (g.last_part()) n += static_cast<uint64_t>(g.V) * E;
  return n * 2;
}

bool open_weights(const GraphDesc& g, const uint8_t* buf, uint64_t size, WeightsView* out,
                  std::string* error) {
  WeightsHeader h;
  if (size < sizeof h) {
    *error = "weights buffer smaller than its header";
    return false;
  }
  std::memcpy(&h, buf, sizeof h);
  if (std::memcmp(h.magic, kWeightsMagic, 4) != 0) {
    *error = "weights magic mismatch";
    return false;
  }
  if (h.part != static_cast<uint32_t>(g.part)) {
    *error = "weights of part " + std::to_string(h.part) + " given to part " + std::to_string(g.part);
    return false;
  }
  // size was checked to be at least sizeof h above, so the subtraction cannot wrap. The lower
  // bound keeps every pointer set below inside the payload.
  if (h.payload_len > size - sizeof h || h.payload_len < weights_matrix_bytes(g)) {
    *error = "weights payload length " + std::to_string(h.payload_len) + " does not fit";
    return false;
  }
  const uint8_t* p = buf + sizeof h;
  uint32_t crc = crc32(p, h.payload_len);
  // The CRC must match both the header and the graph's expected value, so a well-formed buffer
  // made for another model is refused.
  if (crc != h.crc32 || crc != g.weights_crc) {
    *error = "weights checksum mismatch";
    return false;
  }
  uint64_t E = g.E, A = static_cast<uint64_t>(g.H) * g.hd;
  WeightsView v;
  if (g.first_part()) {
    v.wp = p;
    // Wp is E x 2hd fp16, so the cursor moves E*2hd*2 bytes.
    p += E * 2 * g.hd * 2;
  }
  for (int l = 0; l < g.layers; ++l) {
    LayerWeights lw;
    lw.wq = p, p += A * E * 2;
    lw.wk = p, p += A * E * 2;
    lw.wv = p, p += A * E * 2;
    lw.wo = p, p += A * E * 2;
    v.layers.push_back(lw);
  }
  if (g.last_part()) v.wout = p;
  *out = std::move(v);
  return true;
}

}  // namespace npu_sim
