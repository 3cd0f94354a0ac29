#include "tests/e2e/reference_decoder.h"

#include <cmath>
#include <limits>

namespace nolktest {
namespace {

std::vector<double> rmsNorm(const std::vector<double>& x, const std::vector<float>& gamma, double eps) {
  double sum = 0.0;
  for (double v : x) sum += v * v;
  const double inv = 1.0 / std::sqrt(sum / x.size() + eps);
  std::vector<double> y(x.size());
  for (size_t j = 0; j < x.size(); ++j) y[j] = x[j] * inv * gamma[j];
  return y;
}

// x (K values) times W stored as N rows of K.
std::vector<double> linear(const std::vector<double>& x, const std::vector<float>& w, int n) {
  const size_t k = x.size();
  std::vector<double> y(n, 0.0);
  for (int r = 0; r < n; ++r) {
    for (size_t j = 0; j < k; ++j) y[r] += x[j] * w[r * k + j];
  }
  return y;
}

}  // namespace

ReferenceDecoder::ReferenceDecoder(const nolkfixture::DecoderConfig& config, const nolkfixture::DecoderWeights& weights)
    : config_(config),
      weights_(weights),
      k_cache_(config.layers, std::vector<double>(static_cast<size_t>(config.max_seq_len) * config.embed())),
      v_cache_(k_cache_) {}

std::vector<double> ReferenceDecoder::step(const std::vector<int>& ids, int n_past) {
  const int E = config_.embed(), H = config_.heads, D = config_.head_size, V = config_.vocab, F = config_.ffn;
  std::vector<double> logits;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int pos = n_past + static_cast<int>(i);
    std::vector<double> h(weights_.embedding.begin() + static_cast<size_t>(ids[i]) * E,
                          weights_.embedding.begin() + static_cast<size_t>(ids[i] + 1) * E);
    for (int l = 0; l < config_.layers; ++l) {
      const nolkfixture::LayerWeights& w = weights_.layers[l];
      const std::vector<double> xn = rmsNorm(h, w.attn_norm, config_.eps);
      std::vector<double> q = linear(xn, w.wq, E), k = linear(xn, w.wk, E);
      const std::vector<double> v = linear(xn, w.wv, E);
      // Rotate-half RoPE: pair (j, j + D/2) turns by the angle of position pos.
      for (std::vector<double>* t : {&q, &k}) {
        for (int hd = 0; hd < H; ++hd) {
          double* x = t->data() + hd * D;
          for (int j = 0; j < D / 2; ++j) {
            const double angle = pos * std::pow(config_.rope_base, -2.0 * j / D);
            const double c = std::cos(angle), s = std::sin(angle);
            const double a = x[j], b = x[j + D / 2];
            x[j] = c * a - s * b;
            x[j + D / 2] = c * b + s * a;
          }
        }
      }
      std::copy(k.begin(), k.end(), k_cache_[l].begin() + static_cast<size_t>(pos) * E);
      std::copy(v.begin(), v.end(), v_cache_[l].begin() + static_cast<size_t>(pos) * E);
      std::vector<double> attn(E, 0.0);
      for (int hd = 0; hd < H; ++hd) {
        std::vector<double> scores(pos + 1);
        double top = -std::numeric_limits<double>::infinity();
        for (int c = 0; c <= pos; ++c) {
          double dot = 0.0;
          for (int j = 0; j < D; ++j) dot += q[hd * D + j] * k_cache_[l][static_cast<size_t>(c) * E + hd * D + j];
          scores[c] = dot / std::sqrt(static_cast<double>(D));
          top = std::max(top, scores[c]);
        }
        double sum = 0.0;
        for (double& s : scores) sum += (s = std::exp(s - top));
        for (int c = 0; c <= pos; ++c) {
          const double* value = &v_cache_[l][static_cast<size_t>(c) * E + hd * D];
          for (int j = 0; j < D; ++j) attn[hd * D + j] += scores[c] / sum * value[j];
        }
      }
      const std::vector<double> o = linear(attn, w.wo, E);
      for (int j = 0; j < E; ++j) h[j] += o[j];
      const std::vector<double> xn2 = rmsNorm(h, w.ffn_norm, config_.eps);
      const std::vector<double> g = linear(xn2, w.wg, F), u = linear(xn2, w.wu, F);
      std::vector<double> gated(F);
      for (int j = 0; j < F; ++j) gated[j] = g[j] / (1.0 + std::exp(-g[j])) * u[j];
      const std::vector<double> d = linear(gated, w.wd, E);
      for (int j = 0; j < E; ++j) h[j] += d[j];
    }
    const std::vector<double> row = linear(rmsNorm(h, weights_.out_norm, config_.eps), weights_.lm_head, V);
    logits.insert(logits.end(), row.begin(), row.end());
  }
  return logits;
}

}  // namespace nolktest
