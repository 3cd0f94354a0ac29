/*
 * Runs one decoder pass on the CPU for a simulated graph. It first validates the mask, padding
 * rows and cache columns, then for each layer computes attention over the visible cache and
 * current rows. Along the way it writes each layer's new keys and values, and finally stores
 * hidden states or logits into output0. Activations are 2-byte values, fp16 or scaled int16
 * according to data_type, while weights are always fp16 and every matrix product goes through
 * matvec. run_apu_graph fills DecoderIo with pointers into buffers it has already mapped and
 * checked.
 */
#include "core/decoder.h"

#include <arm_neon.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/sim_state.h"
#include "npu_sim/formats.h"

namespace npu_sim {
namespace {

// memcpy puts no alignment demand on the mapped buffer; i counts 2-byte elements.
uint16_t load16(const uint8_t* p, uint64_t i) {
  uint16_t v;
  std::memcpy(&v, p + 2 * i, 2);
  return v;
}

void store16(uint8_t* p, uint64_t i, uint16_t v) { std::memcpy(p + 2 * i, &v, 2); }

// Converts through the ARM __fp16 type, so rounding follows that type's conversion.
float half_to_float(uint16_t bits) {
  __fp16 h;
  std::memcpy(&h, &bits, 2);
  return static_cast<float>(h);
}

uint16_t float_to_half(float v) {
  __fp16 h = static_cast<__fp16>(v);
  uint16_t bits;
  std::memcpy(&bits, &h, 2);
  return bits;
}

// Rounds to the nearest integer (ties to even under the default rounding mode), then clamps to the
// int16 range. For example, 40000.4 gives 32767 and 2.5 gives 2.
int16_t saturate_int16(float v) {
  float r = std::nearbyint(v);
  if (!(r > -32768.0f)) return -32768;  // also NaN
  if (r > 32767.0f) return 32767;
  return static_cast<int16_t>(r);
}

// A 2-byte element of the graph's data type as a real value; int16 elements are value x scale.
float load_act(const uint8_t* p, uint64_t i, int type, float scale) {
  uint16_t bits = load16(p, i);
  if (type == 1) return half_to_float(bits);
  // With scale 256, a stored 512 reads as 2.0. store_act multiplies by the same scale and
  // saturates, so 2.0 writes back as 512.
  return static_cast<float>(static_cast<int16_t>(bits)) / scale;
}

void store_act(uint8_t* p, uint64_t i, int type, float scale, float v) {
  store16(p, i, type == 1 ? float_to_half(v) : static_cast<uint16_t>(saturate_int16(v * scale)));
}

// fp16 graphs use the value as is; int16 graphs multiply it by a fixed step whose float bits are
// kRopeStepBits, with no per-graph scale.
float rope_value(const uint8_t* p, uint64_t i, int type) {
  uint16_t bits = load16(p, i);
  if (type == 1) return half_to_float(bits);
  float step;
  std::memcpy(&step, &kRopeStepBits, 4);
  return static_cast<float>(static_cast<int16_t>(bits)) * step;
}

// Weights are fp16 whatever the graph's data_type is.
float weight(const uint8_t* m, uint64_t i) { return half_to_float(load16(m, i)); }

// matvec and its helpers are left out of the sanitizers' instrumentation (see matvec); the helpers are
// always inlined, since the sanitizer build's -O1 would otherwise call them.
#define NPU_SIM_UNCHECKED __attribute__((no_sanitize("address", "undefined")))
#define NPU_SIM_MATVEC_HELPER inline __attribute__((always_inline)) NPU_SIM_UNCHECKED

// Four fp16 weights W[row][j .. j + 3] as floats.
NPU_SIM_MATVEC_HELPER float32x4_t weights4(const uint8_t* row, int j) {
  // j is an element index, so the byte offset into the row is 2 * j.
  return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(reinterpret_cast<const uint16_t*>(row + 2 * j))));
}

// Takes the low 64 bits (two floats) of each of p and q; pairs_high takes the high 64 bits.
NPU_SIM_MATVEC_HELPER float32x4_t pairs_low(float32x4_t p, float32x4_t q) {
  return vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(p), vreinterpretq_f64_f32(q)));
}

NPU_SIM_MATVEC_HELPER float32x4_t pairs_high(float32x4_t p, float32x4_t q) {
  return vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(p), vreinterpretq_f64_f32(q)));
}

// y[i] = sum_j W[i][j] x[j], j ascending, each term a rounded product then a rounded sum. Four rows run
// at once, one per vector lane, so every lane does exactly the scalar arithmetic: the large output
// matrix is most of what a test run of the simulator executes. The weights are a mapped buffer whose
// extent open_weights checked and which the address sanitizer cannot watch; left uninstrumented, the
// loop stays in registers in the sanitizer build too.
NPU_SIM_UNCHECKED void matvec(const uint8_t* w, const float* x, int rows, int cols, float* y) {
  const uint64_t row_bytes = 2 * static_cast<uint64_t>(cols);
  int i = 0;
  for (; i + 4 <= rows; i += 4) {
    const uint8_t* r0 = w + i * row_bytes;
    const uint8_t *r1 = r0 + row_bytes, *r2 = r1 + row_bytes, *r3 = r2 + row_bytes;
    float32x4_t acc = vdupq_n_f32(0.0f);
    int j = 0;
    for (; j + 4 <= cols; j += 4) {
      const float32x4_t a0 = weights4(r0, j), a1 = weights4(r1, j), a2 = weights4(r2, j), a3 = weights4(r3, j);
      // Here t0 = {a0[0], a1[0], a0[2], a1[2]} and t1 = {a0[1], a1[1], a0[3], a1[3]}, with t2 and
      // t3 built the same way from rows 2 and 3. pairs_low(t0, t2) is then column 0 of the four
      // rows, pairs_low(t1, t3) column 1, pairs_high(t0, t2) column 2 and pairs_high(t1, t3)
      // column 3. Lane k thus always adds row i + k's terms with j ascending.
      const float32x4_t t0 = vtrn1q_f32(a0, a1), t1 = vtrn2q_f32(a0, a1);
      const float32x4_t t2 = vtrn1q_f32(a2, a3), t3 = vtrn2q_f32(a2, a3);
      const float32x4_t xs = vld1q_f32(x + j);  // column c of the four rows: W[i .. i + 3][j + c]
      acc = vaddq_f32(acc, vmulq_laneq_f32(pairs_low(t0, t2), xs, 0));
      acc = vaddq_f32(acc, vmulq_laneq_f32(pairs_low(t1, t3), xs, 1));
      acc = vaddq_f32(acc, vmulq_laneq_f32(pairs_high(t0, t2), xs, 2));
      acc = vaddq_f32(acc, vmulq_laneq_f32(pairs_high(t1, t3), xs, 3));
    }
    // Handles the columns left when cols is not a multiple of 4, still one row per lane.
    for (; j < cols; ++j) {
      float32x4_t column = vdupq_n_f32(weight(r0, j));
      column = vsetq_lane_f32(weight(r1, j), column, 1);
      column = vsetq_lane_f32(weight(r2, j), column, 2);
      column = vsetq_lane_f32(weight(r3, j), column, 3);
      acc = vaddq_f32(acc, vmulq_n_f32(column, x[j]));
    }
    vst1q_f32(y + i, acc);
  }
  // Handles the rows left when rows is not a multiple of 4, one at a time.
  for (; i < rows; ++i) {
    float acc = 0.0f;
    for (int j = 0; j < cols; ++j) acc += weight(w, static_cast<uint64_t>(i) * cols + j) * x[j];
    y[i] = acc;
  }
}

// Has no learned gain. For x = {3, 4}, the mean square is 12.5, so out is about {0.849, 1.131}.
void rmsnorm(const float* x, int n, float* out) {
  float ss = 0.0f;
  for (int i = 0; i < n; ++i) ss += x[i] * x[i];
  float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + 1e-5f);
  for (int i = 0; i < n; ++i) out[i] = x[i] * inv;
}

// Rotate-half RoPE of one head vector with the row's cos and sin blocks.
void rotate(float* v, const float* c, const float* s, int hd) {
  // Pairs element i with element i + half. For hd 4, v[0] becomes v[0] c[0] - v[2] s[0], and v[2]
  // becomes v[2] c[2] + v[0] s[2]. An odd hd leaves its last element unrotated.
  int half = hd / 2;
  for (int i = 0; i < half; ++i) {
    float a = v[i], b = v[i + half];
    v[i] = a * c[i] - b * s[i];
    v[i + half] = b * c[i + half] + a * s[i + half];
  }
}

bool all_zero(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

// Every check that can fail comes before the first write to k_new, v_new or output0, so a failing
// call leaves the outputs untouched.
int run_decoder(const GraphDesc& g, const DecoderIo& io, const std::string& graph) {
  // cols is the mask's width: ML cache columns followed by one column per current row. A is the
  // width of all heads together.
  const int R = g.rows, E = g.E, H = g.H, hd = g.hd, ML = g.ML, cols = ML + R, A = H * hd;
  const int type = g.data_type;
  const uint16_t masked = type == 1 ? kMaskedFp16 : kMaskedInt16;
  // Bytes per cache row of one head, used for byte offsets in the unwritten-column check.
  const uint64_t row_bytes = g.cache_row();
  const std::string where = graph + ": ";

  // The mask holds exactly "visible" (0) or the masked value.
  std::vector<uint8_t> open(static_cast<size_t>(R) * cols);
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < cols; ++c) {
      uint16_t m = load16(io.mask, static_cast<uint64_t>(r) * cols + c);
      if (m != 0 && m != masked)
        return fail(where + "mask row " + std::to_string(r) + " column " + std::to_string(c) +
                    " holds 0x" + std::to_string(m) + ", neither visible nor masked");
      // open is row-major with cols entries per row, 1 where the mask is visible. In first parts,
      // a row may still see itself even when it is padding.
      open[static_cast<size_t>(r) * cols + c] = m == 0;
    }

  // A current row with an all-zero embedding is padding; no real row may see it.
  if (g.first_part())
    for (int r = 0; r < R; ++r)
      for (int j = 0; j < R; ++j)
        if (j != r && open[static_cast<size_t>(r) * cols + ML + j] &&
            all_zero(io.input0 + static_cast<uint64_t>(j) * E * 2, static_cast<uint64_t>(E) * 2))
          return fail(where + "row " + std::to_string(r) + " sees padding row " + std::to_string(j));

  // Visible cache columns must have been written (in every layer and head), except in lenient graphs.
  // A column's state is the same for every row that sees it: each is looked at once per head.
  std::vector<uint8_t> skip(static_cast<size_t>(R) * cols, 0);
  enum ColumnState : uint8_t { kNotLookedAt, kWritten, kUnwritten };
  std::vector<ColumnState> column_state(ML);
  for (int l = 0; l < g.layers; ++l)
    for (int h = 0; h < H; ++h) {
      // Cleared for each layer and head, since column c holds separate data in each.
      std::fill(column_state.begin(), column_state.end(), kNotLookedAt);
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < ML; ++c) {
          if (!open[static_cast<size_t>(r) * cols + c]) continue;
          if (column_state[c] == kNotLookedAt) {
            // A column counts as unwritten only when both its key row and its value row are all
            // zero.
            uint64_t at = (static_cast<uint64_t>(h) * ML + c) * row_bytes;
            const bool unwritten = all_zero(io.k_cache[l] + at, row_bytes) && all_zero(io.v_cache[l] + at, row_bytes);
            column_state[c] = unwritten ? kUnwritten : kWritten;
          }
          if (column_state[c] == kWritten) continue;
          if (g.strict)
            return fail(where + "row " + std::to_string(r) + " sees unwritten cache column " +
                        std::to_string(c) + " of layer " + std::to_string(g.first_layer + l) +
                        " head " + std::to_string(h));
          // skip has no layer or head index, so a column unwritten in any layer or head is dropped
          // from this row's attention in all of them.
          skip[static_cast<size_t>(r) * cols + c] = 1;
        }
    }

  // One cos row and one sin row of hd values for each current row.
  std::vector<float> cosv(static_cast<size_t>(R) * hd), sinv(static_cast<size_t>(R) * hd);
  for (uint64_t i = 0; i < cosv.size(); ++i) {
    cosv[i] = rope_value(io.cos, i, type);
    sinv[i] = rope_value(io.sin, i, type);
  }

  // The residual stream, R rows of E floats. Input 0 is read with the embedding scale in first
  // parts and the hidden scale otherwise.
  std::vector<float> x(static_cast<size_t>(R) * E);
  for (int r = 0; r < R; ++r) {
    float* xr = &x[static_cast<size_t>(r) * E];
    for (int e = 0; e < E; ++e)
      xr[e] = load_act(io.input0, static_cast<uint64_t>(r) * E + e, type,
                       g.first_part() ? g.embedding_scale : g.hidden_scale);
    // First parts add W_p times the row's 2 hd vector [cos; sin] to the embedding.
    if (g.first_part()) {
      std::vector<float> pos(2 * hd), add(E);
      for (int i = 0; i < hd; ++i) {
        pos[i] = cosv[static_cast<size_t>(r) * hd + i];
        pos[hd + i] = sinv[static_cast<size_t>(r) * hd + i];
      }
      matvec(io.weights.wp, pos.data(), E, 2 * hd, add.data());
      for (int e = 0; e < E; ++e) xr[e] += add[e];
    }
  }

  const float inv_sqrt_hd = 1.0f / std::sqrt(static_cast<float>(hd));
  std::vector<float> hbuf(E), q(static_cast<size_t>(R) * A), kv(A), o(A), add(E);
  std::vector<float> kq(static_cast<size_t>(R) * A), vq(static_cast<size_t>(R) * A);
  std::vector<float> scores(cols), key(hd);
  for (int l = 0; l < g.layers; ++l) {
    const LayerWeights& w = io.weights.layers[l];
    for (int r = 0; r < R; ++r) {
      rmsnorm(&x[static_cast<size_t>(r) * E], E, hbuf.data());
      float* qr = &q[static_cast<size_t>(r) * A];
      matvec(w.wq, hbuf.data(), A, E, qr);
      // Pass 0 computes keys and rotates both the query and the key head by head. Pass 1 computes
      // values. Both store into the new-cache outputs in (head, row, element) order.
      for (int pass = 0; pass < 2; ++pass) {
        matvec(pass == 0 ? w.wk : w.wv, hbuf.data(), A, E, kv.data());
        for (int h = 0; h < H; ++h) {
          if (pass == 0) {
            rotate(qr + h * hd, &cosv[static_cast<size_t>(r) * hd], &sinv[static_cast<size_t>(r) * hd], hd);
            rotate(&kv[h * hd], &cosv[static_cast<size_t>(r) * hd], &sinv[static_cast<size_t>(r) * hd], hd);
          }
          uint8_t* out = pass == 0 ? io.k_new[l] : io.v_new[l];
          float* keep = pass == 0 ? &kq[0] : &vq[0];
          for (int i = 0; i < hd; ++i) {
            uint64_t at = (static_cast<uint64_t>(h) * R + r) * hd + i;
            store_act(out, at, type, g.kv_scale, kv[h * hd + i]);
            // Reading back what was just stored lets current-row attention use the rounded or
            // saturated values the outputs hold. kq and vq keep them for all R rows.
            keep[static_cast<size_t>(r) * A + h * hd + i] = load_act(out, at, type, g.kv_scale);
          }
        }
      }
    }
    // Attention starts only after every row's keys and values exist, since the mask may let a row
    // see any current row.
    for (int r = 0; r < R; ++r) {
      for (int h = 0; h < H; ++h) {
        const float* qh = &q[static_cast<size_t>(r) * A + h * hd];
        int n = 0;
        float mx = -INFINITY;
        // The first pass scores each visible, unskipped column and tracks the maximum for the
        // softmax. Cache columns read the input cache; current-row columns read kq.
        for (int c = 0; c < cols; ++c) {
          size_t mi = static_cast<size_t>(r) * cols + c;
          if (!open[mi] || skip[mi]) continue;
          for (int i = 0; i < hd; ++i)
            key[i] = c < ML ? load_act(io.k_cache[l], (static_cast<uint64_t>(h) * ML + c) * hd + i,
                                       type, g.kv_scale)
                            : kq[static_cast<size_t>(c - ML) * A + h * hd + i];
          float dot = 0.0f;
          for (int i = 0; i < hd; ++i) dot += qh[i] * key[i];
          scores[n] = dot * inv_sqrt_hd;
          if (scores[n] > mx) mx = scores[n];
          ++n;
        }
        float sum = 0.0f;
        for (int i = 0; i < hd; ++i) o[h * hd + i] = 0.0f;
        int k = 0;
        for (int c = 0; c < cols; ++c) {
          size_t mi = static_cast<size_t>(r) * cols + c;
          if (!open[mi] || skip[mi]) continue;
          // The second pass walks the same columns in the same order, so scores[k++] lines up with
          // each one.
          float p = std::exp(scores[k++] - mx);
          sum += p;
          for (int i = 0; i < hd; ++i) {
            float val = c < ML ? load_act(io.v_cache[l], (static_cast<uint64_t>(h) * ML + c) * hd + i,
                                          type, g.kv_scale)
                               : vq[static_cast<size_t>(c - ML) * A + h * hd + i];
            o[h * hd + i] += p * val;
          }
        }
        // A row that sees no column gets a zero output for this head instead of a division by a
        // zero sum.
        if (n > 0)
          for (int i = 0; i < hd; ++i) o[h * hd + i] /= sum;
      }
      float* xr = &x[static_cast<size_t>(r) * E];
      matvec(w.wo, o.data(), E, A, add.data());
      for (int e = 0; e < E; ++e) xr[e] += add[e];
      // Adapter j applies to layer j mod layers: for each e, it sums the fp16 elements at e, e +
      // E, e + 2E, and so on, then adds kAdapterGain x (j + 1) x that sum. With 2 layers and three
      // adapters, layer 0 takes adapters 0 and 2 and layer 1 takes adapter 1.
      for (size_t j = l; j < io.adapters.size(); j += g.layers) {
        const uint8_t* a = io.adapters[j].first;
        uint64_t n = io.adapters[j].second / 2;
        for (int e = 0; e < E; ++e) {
          float s = 0.0f;
          for (uint64_t m = e; m < n; m += E) s += weight(a, m);
          xr[e] += kAdapterGain * static_cast<float>(j + 1) * s;
        }
      }
    }
  }

  for (int r = 0; r < R; ++r) {
    const float* xr = &x[static_cast<size_t>(r) * E];
    // Parts before the last pass the residual stream on as hidden states in the hidden scale.
    if (!g.last_part()) {
      for (int e = 0; e < E; ++e) store_act(io.output0, static_cast<uint64_t>(r) * E + e, type, g.hidden_scale, xr[e]);
      continue;
    }
    uint64_t base = static_cast<uint64_t>(r) * g.V;
    // Scripted graphs ignore the computed state. The token is script[visible - script_base], or
    // eos_id outside the script, and the row holds int16 32767 at that token and 0x8000 (-32768)
    // elsewhere. With script_base 3 and 5 visible columns, the token is script[2].
    if (g.mode == GraphDesc::Mode::kScripted) {
      int visible = 0;
      for (int c = 0; c < cols; ++c) visible += open[static_cast<size_t>(r) * cols + c] ? 1 : 0;
      int k = visible - g.script_base;
      int token = k >= 0 && k < static_cast<int>(g.script.size()) ? g.script[k] : g.eos_id;
      for (int v = 0; v < g.V; ++v) store16(io.output0, base + v, v == token ? 32767 : 0x8000);
      continue;
    }
    std::vector<float> logits(g.V);
    rmsnorm(xr, E, hbuf.data());
    matvec(io.weights.wout, hbuf.data(), g.V, E, logits.data());
    // Each logit is divided by output_scale, then rounded and clamped to int16.
    for (int v = 0; v < g.V; ++v)
      store16(io.output0, base + v, static_cast<uint16_t>(saturate_int16(logits[v] / g.output_scale)));
  }
  return 0;
}

}  // namespace npu_sim
