/*
 * Computes a decoder's logits in double precision, one token at a time, from the fixture's float
 * weights. step embeds each id, then for each layer runs norm, attention over that layer's key and
 * value caches, and MLP, and ends with the output norm and lm_head. The caches persist across step
 * calls. Running a position overwrites its cache rows, and attention reads every row up to the
 * current position, so a step at n_past relies on earlier calls having filled the positions below
 * it.
 */
#include "tests/e2e/reference_decoder.h"

#include <cmath>
#include <limits>

namespace nolktest {
namespace {

// Divides by the root of the mean square plus eps, then applies the gain, with no mean subtraction
// and no shift; gamma needs at least x.size() values.
std::vector<double> rmsNorm(const std::vector<double>& x, const std::vector<float>& gamma, double eps) {
  double sum = 0.0;
  for (double v : x) sum += v * v;
  const double inv = 1.0 / std::sqrt(sum / x.size() + eps);
  std::vector<double> y(x.size());
  for (size_t j = 0; j < x.size(); ++j) y[j] = x[j] * inv * gamma[j];
  return y;
}

// BLOOM's layer norm: population variance, then gain and shift.
std::vector<double> layerNorm(const std::vector<double>& x, const std::vector<float>& gamma,
                              const std::vector<float>& beta, double eps) {
  double mean = 0.0, var = 0.0;
  for (double v : x) mean += v;
  mean /= x.size();
  for (double v : x) var += (v - mean) * (v - mean);
  const double inv = 1.0 / std::sqrt(var / x.size() + eps);
  std::vector<double> y(x.size());
  for (size_t j = 0; j < x.size(); ++j) y[j] = (x[j] - mean) * inv * gamma[j] + beta[j];
  return y;
}

// ALiBi slopes: a geometric series starting at 2^(-8/n) for the largest power of two n <= heads, then
// the odd powers of 2^(-4/n) for the remaining heads.
double alibiSlope(int head, int heads) {
  // With heads = 6, n becomes 4: heads 0 to 3 get 2^-2, 2^-4, 2^-6 and 2^-8, and heads 4 and 5 get
  // 2^-1 and 2^-3.
  int n = 1;
  while (2 * n <= heads) n *= 2;
  if (head < n) return std::pow(2.0, -8.0 * (head + 1) / n);
  return std::pow(2.0, -4.0 * (2 * (head - n) + 1) / n);
}

// Rotate-half RoPE: in each head, pair (j, j + D/2) turns by the angle of position pos.
void rotate(std::vector<double>* t, int pos, int heads, int D, double base) {
  for (int hd = 0; hd < heads; ++hd) {
    double* x = t->data() + hd * D;
    for (int j = 0; j < D / 2; ++j) {
      // Pair j turns by pos * base^(-2j/D), so pair 0 turns by pos radians and later pairs turn
      // ever more slowly.
      const double angle = pos * std::pow(base, -2.0 * j / D);
      const double c = std::cos(angle), s = std::sin(angle);
      const double a = x[j], b = x[j + D / 2];
      x[j] = c * a - s * b;
      x[j + D / 2] = c * b + s * a;
    }
  }
}

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// x (K values) times W stored as N rows of K.
std::vector<double> linear(const std::vector<double>& x, const std::vector<float>& w, int n) {
  const size_t k = x.size();
  std::vector<double> y(n, 0.0);
  for (int r = 0; r < n; ++r) {
    // Row r of W starts at w[r * k], so w needs n * k values.
    for (size_t j = 0; j < k; ++j) y[r] += x[j] * w[r * k + j];
  }
  return y;
}

}  // namespace

// weights_ keeps a reference, so the weights must outlive this decoder; v_cache_ takes k_cache_'s
// sizes, with layers rows of max_seq_len * embed zeros.
ReferenceDecoder::ReferenceDecoder(const nolkfixture::DecoderConfig& config, const nolkfixture::DecoderWeights& weights)
    : config_(config),
      weights_(weights),
      k_cache_(config.layers, std::vector<double>(static_cast<size_t>(config.max_seq_len) * config.embed())),
      v_cache_(k_cache_) {}

std::vector<double> ReferenceDecoder::step(const std::vector<int>& ids, int n_past) {
  const int E = config_.embed(), H = config_.heads, D = config_.head_size, V = config_.vocab, F = config_.ffn;
  const bool bloom = config_.architecture == nolkfixture::Architecture::kBloom;
  auto norm = [&](const std::vector<double>& x, const std::vector<float>& gamma, const std::vector<float>& beta) {
    return bloom ? layerNorm(x, gamma, beta, config_.eps) : rmsNorm(x, gamma, config_.eps);
  };
  std::vector<double> logits;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int pos = n_past + static_cast<int>(i);
    // The embedding row of ids[i] is its E values starting at ids[i] * E, so each id must lie in
    // [0, vocab).
    std::vector<double> h(weights_.embedding.begin() + static_cast<size_t>(ids[i]) * E,
                          weights_.embedding.begin() + static_cast<size_t>(ids[i] + 1) * E);
    for (int l = 0; l < config_.layers; ++l) {
      const nolkfixture::LayerWeights& w = weights_.layers[l];
      const std::vector<double> xn = norm(h, w.attn_norm, w.attn_norm_bias);
      std::vector<double> q = linear(xn, w.wq, E), k = linear(xn, w.wk, E);
      const std::vector<double> v = linear(xn, w.wv, E);
      if (!bloom) {
        rotate(&q, pos, H, D, config_.rope_base);
        rotate(&k, pos, H, D, config_.rope_base);
      }
      // Writing position pos before scoring lets the token attend to itself, and a step at a
      // smaller n_past overwrites later rows; pos must stay below max_seq_len.
      std::copy(k.begin(), k.end(), k_cache_[l].begin() + static_cast<size_t>(pos) * E);
      std::copy(v.begin(), v.end(), v_cache_[l].begin() + static_cast<size_t>(pos) * E);
      std::vector<double> attn(E, 0.0);
      for (int hd = 0; hd < H; ++hd) {
        std::vector<double> scores(pos + 1);
        double top = -std::numeric_limits<double>::infinity();
        // Only keys at positions 0 to pos are scored, which is the causal mask.
        for (int c = 0; c <= pos; ++c) {
          double dot = 0.0;
          for (int j = 0; j < D; ++j) dot += q[hd * D + j] * k_cache_[l][static_cast<size_t>(c) * E + hd * D + j];
          scores[c] = dot / std::sqrt(static_cast<double>(D));
          // ALiBi biases by the key's position (the same as by its distance, up to a shift per row).
          if (bloom) scores[c] += alibiSlope(hd, H) * c;
          top = std::max(top, scores[c]);
        }
        double sum = 0.0;
        // Subtracting the row's maximum keeps every exp at most 1; each score is replaced by its
        // exp while the sum is taken.
        for (double& s : scores) sum += (s = std::exp(s - top));
        for (int c = 0; c <= pos; ++c) {
          const double* value = &v_cache_[l][static_cast<size_t>(c) * E + hd * D];
          for (int j = 0; j < D; ++j) attn[hd * D + j] += scores[c] / sum * value[j];
        }
      }
      const std::vector<double> o = linear(attn, w.wo, E);
      for (int j = 0; j < E; ++j) h[j] += o[j];
      const std::vector<double> xn2 = norm(h, w.ffn_norm, w.ffn_norm_bias);
      std::vector<double> inner = linear(xn2, w.wu, F);
      if (bloom) {
        for (double& x : inner) x = gelu(x);
      } else {
        const std::vector<double> g = linear(xn2, w.wg, F);
        // g / (1 + e^-g) is SiLU of the gate, which multiplies the up projection.
        for (int j = 0; j < F; ++j) inner[j] *= g[j] / (1.0 + std::exp(-g[j]));
      }
      const std::vector<double> d = linear(inner, w.wd, E);
      for (int j = 0; j < E; ++j) h[j] += d[j];
    }
    // Each token appends V logits in order, so the result holds ids.size() * V values.
    const std::vector<double> row = linear(norm(h, weights_.out_norm, weights_.out_norm_bias), weights_.lm_head, V);
    logits.insert(logits.end(), row.begin(), row.end());
  }
  return logits;
}

}  // namespace nolktest
