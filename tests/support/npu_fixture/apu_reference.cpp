/*
 * Recomputes, from the files write_apu_model wrote, the logits and key/value cache rows of a float
 * model of the same shape. The constructor reads each weights payload into floats, along with the
 * embedding file, the adapters and a rope table. run replays the steps one at a time through the
 * parts in order. For each step it embeds and dequantises the token and adds part 0's rope
 * projection. Then, per layer, it applies rmsnorm, the q/k/v projections and the rotation,
 * quantises the key and value to the cache type, attends over the visible steps, and adds the
 * output projection and adapter terms. On the last part it quantises the logits to int16. logits,
 * last_logits and kv_rows are front ends over run, and overture_file_bytes lays the kv rows out as
 * a cache image.
 */
#include "tests/support/npu_fixture/apu_reference.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tests/support/npu_fixture/apu_tensors.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace npufixture {
namespace {

uint16_t at16(const std::string& bytes, size_t index) {
  uint16_t v;
  std::memcpy(&v, bytes.data() + 2 * index, 2);
  return v;
}

// Type 1 is fp16; otherwise the raw value is int16 divided by scale, so 2048 at scale 1024 gives
// 2.0.
float to_real(uint16_t raw, int type, float scale) {
  return type == 1 ? fp16_value(raw) : static_cast<float>(static_cast<int16_t>(raw)) / scale;
}

// Rounds with the current rounding mode and clamps to int16: 1.5 at scale 1024 gives 1536, while
// 40 gives 40960 and clamps to 0x7FFF. NaN fails the first test and gives 0x8000.
uint16_t to_raw(float v, int type, float scale) {
  if (type == 1) return fp16_bits(v);
  float r = std::nearbyint(v * scale);
  if (!(r > -32768.0f)) return 0x8000;
  if (r > 32767.0f) return 0x7FFF;
  return static_cast<uint16_t>(static_cast<int16_t>(r));
}

// Plain dense matrix of weights (fp16 values, held as floats), row-major.
struct Matrix {
  // Points at shared payload floats; apply computes rows outputs from x, which must hold cols
  // values.
  const std::vector<float>* values;
  size_t first;  // element index of [0][0]
  int rows, cols;
  std::vector<float> apply(const std::vector<float>& x) const {
    std::vector<float> y(rows);
    for (int i = 0; i < rows; ++i) {
      const float* row = values->data() + first + static_cast<size_t>(i) * cols;
      float acc = 0.0f;
      for (int j = 0; j < cols; ++j) acc += row[j] * x[j];
      y[i] = acc;
    }
    return y;
  }
};

std::vector<float> rmsnorm(const std::vector<float>& x) {
  float ss = 0.0f;
  for (float v : x) ss += v * v;
  // No gain is applied: x = {3, 4} has a mean square of 12.5, so the output is about {0.849,
  // 1.131}.
  float inv = 1.0f / std::sqrt(ss / static_cast<float>(x.size()) + 1e-5f);
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * inv;
  return out;
}

}  // namespace

ApuReference::ApuReference(const ApuModelFiles& files, const ApuModelConfig& cfg)
    : cfg_(cfg), embedding_(read_file(files.embedding)) {
  for (const auto& w : files.weights) {
    // Odd payload sizes (the 7 filler bytes) lose their last byte here; run reads only through
    // cursor offsets, so the trailing filler values are never used.
    const std::string payload = read_file(w).substr(32);  // after the weights header
    std::vector<float>& values = payloads_.emplace_back(payload.size() / 2);
    for (size_t i = 0; i < values.size(); ++i) values[i] = fp16_value(at16(payload, i));
  }
  for (const auto& a : files.adapters) adapters_.push_back(read_file(a));
  // A position past the end of the table makes rope throw out_of_range from at.
  rope_table_ = rope_table(cfg.data_type, 4 * cfg.ML + 64, cfg.hd);
}

std::vector<uint16_t> ApuReference::embedding(int token) const {
  // The token's nibbles start at token × E/2 bytes, and its E/32 scales sit after the V × E/2
  // packed bytes at token × E/16: with E 32, V 64 and token 3 they start at bytes 48 and 1030.
  const auto* packed = reinterpret_cast<const uint8_t*>(embedding_.data()) + static_cast<size_t>(token) * cfg_.E / 2;
  std::vector<uint16_t> scales(cfg_.E / 32);
  std::memcpy(scales.data(), embedding_.data() + static_cast<size_t>(cfg_.V) * cfg_.E / 2 + static_cast<size_t>(token) * cfg_.E / 16,
              scales.size() * 2);
  return embedding_row(cfg_.data_type, packed, scales.data(), cfg_.E, cfg_.embedding_scale);
}

std::vector<uint16_t> ApuReference::rope(int position) const {
  // Each position holds 2 × hd entries: position 5 with hd 8 starts at entry 80.
  const uint16_t* row = &rope_table_.at(static_cast<size_t>(position) * 2 * cfg_.hd);
  return std::vector<uint16_t>(row, row + 2 * cfg_.hd);
}

namespace {

// Token p at position p, seeing every earlier token.
std::vector<ApuReference::Step> full_steps(const std::vector<int>& tokens) {
  // Tokens {a, b, c} give step 2 the visible steps 0 and 1.
  std::vector<ApuReference::Step> steps(tokens.size());
  for (size_t p = 0; p < tokens.size(); ++p) {
    steps[p].token = tokens[p];
    steps[p].position = static_cast<int>(p);
    for (size_t q = 0; q < p; ++q) steps[p].visible.push_back(static_cast<int>(q));
  }
  return steps;
}

}  // namespace

std::vector<std::vector<int16_t>> ApuReference::logits(const std::vector<int>& tokens) const {
  return run(full_steps(tokens), nullptr, false);
}

std::vector<int16_t> ApuReference::last_logits(const std::vector<int>& tokens) const {
  // With last_only set, run returns one row; empty tokens give no rows, so at(0) throws.
  return run(full_steps(tokens), nullptr, true).at(0);
}

std::vector<std::vector<int16_t>> ApuReference::logits(const std::vector<Step>& steps) const {
  return run(steps, nullptr, false);
}

ApuReference::KvRows ApuReference::kv_rows(const std::vector<int>& tokens) const {
  KvRows rows;
  // Each layer gets H empty lists of per-step rows, and run appends one row per step.
  rows.keys.assign(cfg_.layers, CacheRows::value_type(cfg_.H));
  rows.values = rows.keys;
  run(full_steps(tokens), &rows, false);
  return rows;
}

std::vector<std::vector<int16_t>> ApuReference::run(const std::vector<Step>& steps, KvRows* rows, bool last_only) const {
  const ApuModelConfig& s = cfg_;
  const int E = s.E, H = s.H, hd = s.hd, A = H * hd, type = s.data_type;
  float step;
  // Int16 rope entries are scaled by a fixed step given as fp32 bits rather than by a config
  // scale.
  uint32_t step_bits = 0x38000100u;
  std::memcpy(&step, &step_bits, 4);
  auto rope_real = [&](uint16_t raw) {
    return type == 1 ? fp16_value(raw) : static_cast<float>(static_cast<int16_t>(raw)) * step;
  };
  // keys[layer][head] = hd dequantised values per step, steps in order; values alike.
  std::vector<std::vector<std::vector<float>>> keys(s.layers, std::vector<std::vector<float>>(H)), values = keys;
  std::vector<std::vector<int16_t>> out;
  for (size_t p = 0; p < steps.size(); ++p) {
    // visible holds indexes into steps, not positions; the step's own index is appended so the
    // step also attends to itself.
    std::vector<int> seen = steps[p].visible;
    for (int q : seen)
      if (q < 0 || static_cast<size_t>(q) >= p) throw std::invalid_argument("a step sees only earlier steps");
    seen.push_back(static_cast<int>(p));
    std::vector<float> x(E);
    std::vector<uint16_t> emb = embedding(steps[p].token);
    for (int e = 0; e < E; ++e) x[e] = to_real(emb[e], type, s.embedding_scale);
    std::vector<uint16_t> r = rope(steps[p].position);
    std::vector<float> cs(2 * hd);
    for (int i = 0; i < 2 * hd; ++i) cs[i] = rope_real(r[i]);
    for (int part = 0; part < s.parts; ++part) {
      const std::vector<float>* w = &payloads_[part];
      size_t cursor = 0;
      if (part == 0) {
        std::vector<float> add = Matrix{w, 0, E, 2 * hd}.apply(cs);
        for (int e = 0; e < E; ++e) x[e] += add[e];
        // cursor walks the payload in the writer's order, so each matrix starts right after the
        // ones before it.
        cursor = static_cast<size_t>(E) * 2 * hd;
      } else {
        // Later parts get x rounded through hidden_scale, as if passed between graphs: 0.3 at 1024
        // becomes 307, about 0.2998.
        for (int e = 0; e < E; ++e) x[e] = to_real(to_raw(x[e], type, s.hidden_scale), type, s.hidden_scale);
      }
      for (int local = 0; local < s.part_layers(); ++local) {
        int layer = part * s.part_layers() + local;
        Matrix wq{w, cursor, A, E}, wk{w, cursor + static_cast<size_t>(A) * E, A, E},
            wv{w, cursor + 2 * static_cast<size_t>(A) * E, A, E}, wo{w, cursor + 3 * static_cast<size_t>(A) * E, E, A};
        cursor += 4 * static_cast<size_t>(A) * E;
        std::vector<float> h = rmsnorm(x), q = wq.apply(h), k = wk.apply(h), v = wv.apply(h);
        std::vector<float> o(A, 0.0f);
        for (int head = 0; head < H; ++head) {
          float* qh = &q[head * hd];
          float* kh = &k[head * hd];
          // Element i is paired with element i + hd/2; the first hd entries of cs scale each
          // element and the last hd entries scale its partner.
          for (int i = 0; i < hd / 2; ++i) {
            float a = qh[i], b = qh[i + hd / 2];
            qh[i] = a * cs[i] - b * cs[hd + i];
            qh[i + hd / 2] = b * cs[i + hd / 2] + a * cs[hd + i + hd / 2];
            float c = kh[i], d = kh[i + hd / 2];
            kh[i] = c * cs[i] - d * cs[hd + i];
            kh[i + hd / 2] = d * cs[i + hd / 2] + c * cs[hd + i + hd / 2];
          }
          std::vector<float> kq(hd), vq(hd);
          std::vector<uint16_t> kraw(hd), vraw(hd);
          // Keys and values are quantised with kv_scale and cached in dequantised form, so
          // attention sees what a cache of that type would hold; the raw bits go to kv_rows.
          for (int i = 0; i < hd; ++i) {
            kraw[i] = to_raw(kh[i], type, s.kv_scale);
            vraw[i] = to_raw(v[head * hd + i], type, s.kv_scale);
            kq[i] = to_real(kraw[i], type, s.kv_scale);
            vq[i] = to_real(vraw[i], type, s.kv_scale);
          }
          if (rows != nullptr) {
            rows->keys[layer][head].push_back(kraw);
            rows->values[layer][head].push_back(vraw);
          }
          // Rows are appended in step order, so step c's key starts at c × hd.
          keys[layer][head].insert(keys[layer][head].end(), kq.begin(), kq.end());
          values[layer][head].insert(values[layer][head].end(), vq.begin(), vq.end());
          const float inv = 1.0f / std::sqrt(static_cast<float>(hd));
          std::vector<float> scores;
          float mx = -INFINITY;
          for (int c : seen) {
            const float* key = &keys[layer][head][static_cast<size_t>(c) * hd];
            float dot = 0.0f;
            for (int i = 0; i < hd; ++i) dot += qh[i] * key[i];
            scores.push_back(dot * inv);
            if (scores.back() > mx) mx = scores.back();
          }
          float sum = 0.0f;
          for (size_t c = 0; c < scores.size(); ++c) {
            // Subtracting the largest score before exp keeps the softmax from overflowing without
            // changing its result.
            float pr = std::exp(scores[c] - mx);
            sum += pr;
            const float* value = &values[layer][head][static_cast<size_t>(seen[c]) * hd];
            for (int i = 0; i < hd; ++i) o[head * hd + i] += pr * value[i];
          }
          for (int i = 0; i < hd; ++i) o[head * hd + i] /= sum;
        }
        std::vector<float> add = wo.apply(o);
        for (int e = 0; e < E; ++e) x[e] += add[e];
        // Adapter j is applied at local layer j mod part_layers in every part, so with two layers
        // per part local layer 0 takes adapters 0 and 2. Each adapter adds (j + 1)/8 times the sum
        // of every E-th value starting at e: with a 64-value adapter and E 32, x[e] gets values e
        // and e + 32.
        for (size_t j = local; j < adapters_.size(); j += s.part_layers()) {
          size_t n = adapters_[j].size() / 2;
          for (int e = 0; e < E; ++e) {
            float sum_a = 0.0f;
            for (size_t m = e; m < n; m += E) sum_a += fp16_value(at16(adapters_[j], m));
            x[e] += 0.125f * static_cast<float>(j + 1) * sum_a;
          }
        }
      }
      // The last part emits a row for each step, or only for the final step when last_only is set.
      if (part == s.parts - 1 && (!last_only || p + 1 == steps.size())) {
        std::vector<float> logits = Matrix{w, cursor, s.V, E}.apply(rmsnorm(x));
        std::vector<int16_t> row(s.V);
        // Logits are divided by output_scale, rounded and clamped to int16: 0.5 with scale 1/1024
        // becomes 512.
        for (int i = 0; i < s.V; ++i) row[i] = static_cast<int16_t>(to_raw(logits[i] / s.output_scale, 2, 1.0f));
        out.push_back(row);
      }
    }
  }
  return out;
}

// Builds one image per kind (keys, then values) and per layer, each holding H blocks of ML rows of
// hd int16 values, with the prefix right-aligned. With ML 16 and 3 tokens, rows 13 to 15 are
// filled and the earlier rows stay zero. The defaults give 2 × 2 × 2 × 16 × 16 = 2048 bytes.
std::string overture_file_bytes(const ApuReference& ref, const ApuModelConfig& cfg, const std::vector<int>& prefix) {
  const ApuReference::KvRows rows = ref.kv_rows(prefix);
  const size_t row_bytes = static_cast<size_t>(cfg.hd) * 2;
  const size_t image = static_cast<size_t>(cfg.H) * cfg.ML * row_bytes;
  std::string out(2 * cfg.layers * image, '\0');
  const size_t n = prefix.size();
  for (int kind = 0; kind < 2; ++kind)
    for (int l = 0; l < cfg.layers; ++l)
      for (int h = 0; h < cfg.H; ++h)
        for (size_t p = 0; p < n; ++p) {
          const std::vector<uint16_t>& r = (kind == 0 ? rows.keys : rows.values)[l][h][p];
          // The offset is (kind × layers + l) images plus (h × ML + ML − n + p) rows: the key of
          // layer 1, head 0, p 0 with n 3 lands at 512 + 13 × 16 = 720.
          const size_t at = (kind * cfg.layers + l) * image + (h * static_cast<size_t>(cfg.ML) + cfg.ML - n + p) * row_bytes;
          std::memcpy(&out[at], r.data(), row_bytes);
        }
  return out;
}

}  // namespace npufixture
