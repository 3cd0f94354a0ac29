/*
 * Builds a seeded decoder-only LLM fixture in three matching pieces. makeDecoderWeights draws the
 * weights and rounds each one to exactly the values its stored form stands for. decoderModel
 * serializes a net of three subgraphs (embed, one decoder layer repeated per layer, head) that
 * refers to its tensors by name, and decoderWeightsFile encodes the weights under those same
 * names. Bloom configs use layer norms with shifts, ALiBi and a GELU MLP with no rotary tables;
 * the others use RMS norms, rope and a SiLU-gated MLP. Both weight functions must get the same
 * config, because each calls linearForm on it.
 */
#include "tools/llm_fixture_gen/decoder_fixture.h"

#include <cmath>
#include <random>

#include "reference/linear_fp16_reference.h"
#include "reference/linear_reference.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_fixture/net_builder.h"
#include "tests/support/llm_fixture/weights_file_writer.h"

namespace nolkfixture {
namespace {

using nolktest::floatAttr;
using nolktest::intsAttr;
using nolktest::stringAttr;

// Op types of the engine's LLM operators.
enum OpType { kLinear = 1, kSoftmax = 11, kAdd = 13, kArithmetic = 14, kReshape = 20, kEmbedding = 26,
              kLayerNorm = 95, kBatchMatMul = 96, kAlibi = 118, kCache = 119, kRmsNorm = 120, kRope = 121 };

// Weights-file data types.
enum DataType { kFp32 = 1, kFp16 = 2, kInt8Blocks = 6, kInt4Blocks = 8 };

// How a linear layer's weight is stored.
enum class Form { kFp32, kFp16Rows, kQ4Layout2, kQ4Layout0, kQ4Quad, kInt8Planes };

// Without fp16, q4_linears gives kQ4Layout2 for the layers and fp32 for lm_head, otherwise
// everything is fp32. With fp16 and compute_type 6, the layers use layout 2 and lm_head layout 0,
// whatever q4_linears says. With fp16 and no q4_linears the weights are fp16 rows; with fp16 and
// q4_linears the layers use kQ4Quad and lm_head int8 planes.
Form linearForm(const DecoderConfig& c, bool lm_head) {
  if (c.data_type != kFp16) return c.q4_linears && !lm_head ? Form::kQ4Layout2 : Form::kFp32;
  if (c.compute_type == 6) return lm_head ? Form::kQ4Layout0 : Form::kQ4Layout2;
  if (!c.q4_linears) return Form::kFp16Rows;
  return lm_head ? Form::kInt8Planes : Form::kQ4Quad;
}

// Uniform values with standard deviation `stddev`, so activations stay O(1) through the layers.
std::vector<float> randomValues(std::mt19937& rng, size_t n, float stddev) {
  // A uniform on [-a, a] has standard deviation a / sqrt(3); for example, E = 64 gives stddev
  // 0.125 and bounds of about +-0.217.
  std::uniform_real_distribution<float> dist(-std::sqrt(3.0f) * stddev, std::sqrt(3.0f) * stddev);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<float> uniformValues(std::mt19937& rng, int n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<float> gammaValues(std::mt19937& rng, int n) { return uniformValues(rng, n, 0.8f, 1.2f); }

// Makes a round trip through half precision, giving the nearest value an fp16 store keeps.
float toFp16(float x) { return nolktest::halfToFloat(nolktest::floatToHalf(x)); }

void roundToFp16(std::vector<float>* values) {
  for (float& x : *values) x = toFp16(x);
}

// Holds one weights-file record and its encoded bytes; group_size and layout_code stay 0 except
// for the block forms.
struct Tensor {
  std::string name;
  std::vector<int> dims;
  int32_t data_type;
  std::string data;
  int32_t group_size = 0;
  int32_t layout_code = 0;
};

template <typename T>
std::string bytesOf(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

constexpr int kGroup = 32;

// Symmetric blocks of 32 per output channel: scale = max|w| / top in fp16, code = w / scale in [-top-1, top].
struct Blocks {
  std::vector<int> code;       // N rows of K
  std::vector<__fp16> scale;   // N rows of K / 32
};

// w holds N rows of K, each cut into K / 32 blocks, and the scale plane is indexed row * B +
// block.
Blocks quantize(const std::vector<float>& w, int K, int N, int top_code) {
  const int B = K / kGroup;
  Blocks q{std::vector<int>(w.size()), std::vector<__fp16>(static_cast<size_t>(N) * B)};
  for (int n = 0; n < N; ++n) {
    for (int b = 0; b < B; ++b) {
      const float* block = &w[static_cast<size_t>(n) * K + b * kGroup];
      float top = 0.0f;
      for (int k = 0; k < kGroup; ++k) top = std::max(top, std::fabs(block[k]));
      // Codes are computed against the scale after its fp16 rounding, which is the same scale the
      // file holds.
      const __fp16 scale = static_cast<__fp16>(top / static_cast<float>(top_code));
      q.scale[static_cast<size_t>(n) * B + b] = scale;
      for (int k = 0; k < kGroup; ++k) {
        // An all-zero block gets scale 0 and all codes 0, with no division.
        const float code = scale == 0 ? 0.0f : std::round(block[k] / static_cast<float>(scale));
        // Rounding the scale to fp16 can push |w| / scale just past top, so the clamp holds codes
        // in [-top-1, top], for example [-8, 7] for 4 bits.
        q.code[static_cast<size_t>(n) * K + b * kGroup + k] =
            static_cast<int>(std::min(static_cast<float>(top_code), std::max(-1.0f - top_code, code)));
      }
    }
  }
  return q;
}

// Returns 127 for int8 planes and 7 for the three 4-bit forms; fp32 and fp16 rows never reach
// quantize.
int topCode(Form form) { return form == Form::kInt8Planes ? 127 : 7; }

// The values a linear weight's stored form stands for; storing them again gives the same bytes.
void representInPlace(std::vector<float>* w, int K, int N, Form form) {
  if (form == Form::kFp32) return;
  if (form == Form::kFp16Rows) {
    roundToFp16(w);
    return;
  }
  const Blocks q = quantize(*w, K, N, topCode(form));
  // When K is a multiple of 32, i / 32 equals row * (K / 32) + block; with K = 64, element 70 is
  // row 1, block 0, and uses scale 2.
  for (size_t i = 0; i < w->size(); ++i) (*w)[i] = q.code[i] * static_cast<float>(q.scale[i / kGroup]);
}

std::vector<uint8_t> nibblesOf(const Blocks& q) {
  std::vector<uint8_t> nibble(q.code.size());
  // Shifts codes -8..7 to nibbles 0..15.
  for (size_t i = 0; i < nibble.size(); ++i) nibble[i] = static_cast<uint8_t>(q.code[i] + 8);
  return nibble;
}

// A linear layer's weight [K, N] in `form`; block forms are followed by their fp16 scale plane.
Tensor linearTensor(const std::string& name, const std::vector<float>& values, int K, int N, Form form) {
  if (form == Form::kFp32) return Tensor{name, {K, N}, kFp32, bytesOf(values)};
  if (form == Form::kFp16Rows) {
    std::vector<uint16_t> halves;
    for (float x : values) halves.push_back(nolktest::floatToHalf(x));
    return Tensor{name, {K, N}, kFp16, bytesOf(halves)};
  }
  const Blocks q = quantize(values, K, N, topCode(form));
  // Layout 2 also repacks its scale plane and records layout code 2. The other block forms append
  // the scale plane as computed, row by row, with layout code 0. The default case is only
  // kInt8Planes, since fp32 and fp16 rows return above.
  switch (form) {
    case Form::kQ4Layout2:
      return Tensor{name, {K, N}, kInt4Blocks,
                    bytesOf(nolkref::packLayout2(nibblesOf(q), K, N)) +
                        bytesOf(nolkref::packScalesLayout2(q.scale, K / kGroup, N)),
                    kGroup, 2};
    case Form::kQ4Layout0:
      return Tensor{name, {K, N}, kInt4Blocks, bytesOf(nolkref::packLayout0(nibblesOf(q), K, N)) + bytesOf(q.scale),
                    kGroup, 0};
    case Form::kQ4Quad:
      return Tensor{name, {K, N}, kInt4Blocks, bytesOf(nolkref::packQuadQ4(nibblesOf(q), K, N)) + bytesOf(q.scale),
                    kGroup, 0};
    default: {
      const std::vector<int8_t> value(q.code.begin(), q.code.end());
      return Tensor{name, {K, N}, kInt8Blocks, bytesOf(nolkref::packInt8Planes(value, K, N)) + bytesOf(q.scale),
                    kGroup, 0};
    }
  }
}

// A norm weight or rotary table in the net's precision.
Tensor netTensor(const DecoderConfig& c, const std::string& name, const std::vector<int>& dims,
                 const std::vector<float>& values) {
  if (c.data_type != kFp16) return Tensor{name, dims, kFp32, bytesOf(values)};
  std::vector<uint16_t> halves;
  for (float x : values) halves.push_back(nolktest::floatToHalf(x));
  return Tensor{name, dims, kFp16, bytesOf(halves)};
}

// "wq" and layer 3 give "wq.3", the name that both the model and the weights file use.
std::string layerTensor(const char* name, int layer) { return std::string(name) + "." + std::to_string(layer); }

bool isBloom(const DecoderConfig& c) { return c.architecture == Architecture::kBloom; }

}  // namespace

DecoderWeights makeDecoderWeights(const DecoderConfig& c) {
  // All values come from one generator stream, so the order of the draws below fixes every weight.
  // Adding or skipping a draw changes all later values; for example, a Bloom config skips wg and
  // so gets different wu, wd and later layers.
  std::mt19937 rng(c.seed);
  const int E = c.embed(), F = c.ffn, V = c.vocab, D = c.head_size;
  const float inv_e = 1.0f / std::sqrt(static_cast<float>(E)), inv_f = 1.0f / std::sqrt(static_cast<float>(F));
  const Form form = linearForm(c, false);
  const bool bloom = isBloom(c);
  DecoderWeights w;
  w.embedding = randomValues(rng, static_cast<size_t>(V) * E, 1.0f);
  // The embedding is rounded whatever the data type, because tok_embd is always written as fp16.
  roundToFp16(&w.embedding);
  for (int l = 0; l < c.layers; ++l) {
    LayerWeights lw;
    lw.attn_norm = gammaValues(rng, E);
    lw.wq = randomValues(rng, static_cast<size_t>(E) * E, inv_e);
    lw.wk = randomValues(rng, static_cast<size_t>(E) * E, inv_e);
    lw.wv = randomValues(rng, static_cast<size_t>(E) * E, inv_e);
    lw.wo = randomValues(rng, static_cast<size_t>(E) * E, inv_e);
    lw.ffn_norm = gammaValues(rng, E);
    if (!bloom) lw.wg = randomValues(rng, static_cast<size_t>(F) * E, inv_e);
    lw.wu = randomValues(rng, static_cast<size_t>(F) * E, inv_e);
    lw.wd = randomValues(rng, static_cast<size_t>(E) * F, inv_f);
    // Rounding draws no random numbers, so doing it here leaves later draws unchanged. K and N
    // follow each weight's shape: wu is K = E by N = F, and wd is K = F by N = E.
    for (std::vector<float>* m : {&lw.wq, &lw.wk, &lw.wv, &lw.wo}) representInPlace(m, E, E, form);
    if (!bloom) representInPlace(&lw.wg, E, F, form);
    representInPlace(&lw.wu, E, F, form);
    representInPlace(&lw.wd, F, E, form);
    if (bloom) {
      lw.attn_norm_bias = uniformValues(rng, E, -0.2f, 0.2f);
      lw.ffn_norm_bias = uniformValues(rng, E, -0.2f, 0.2f);
    }
    if (c.data_type == kFp16) {
      // For non-Bloom configs the two shift vectors are empty, so rounding them does nothing.
      for (std::vector<float>* v : {&lw.attn_norm, &lw.ffn_norm, &lw.attn_norm_bias, &lw.ffn_norm_bias}) {
        roundToFp16(v);
      }
    }
    w.layers.push_back(std::move(lw));
  }
  w.out_norm = gammaValues(rng, E);
  // Uses four times the spread of the E x E projections.
  w.lm_head = randomValues(rng, static_cast<size_t>(V) * E, 4.0f * inv_e);
  // lm_head takes its own form from linearForm(c, true), which decoderWeightsFile must match when
  // it writes w_lm.
  representInPlace(&w.lm_head, E, V, linearForm(c, true));
  if (bloom) w.out_norm_bias = uniformValues(rng, E, -0.2f, 0.2f);
  if (c.data_type == kFp16) {
    roundToFp16(&w.out_norm);
    roundToFp16(&w.out_norm_bias);
  }
  // Bloom uses ALiBi and has no rotary tables.
  if (bloom) return w;
  w.rope_cos.assign(static_cast<size_t>(c.rope_positions) * D, 0.0f);
  w.rope_sin = w.rope_cos;
  for (int p = 0; p < c.rope_positions; ++p) {
    for (int k = 0; k < D / 2; ++k) {
      // Only the first D / 2 columns of each row are set and the rest stay 0; for example, D = 8,
      // base 10000, k = 1 and p = 3 give an angle of 3 * 0.1 = 0.3.
      const double angle = p * std::pow(c.rope_base, -2.0 * k / D);
      w.rope_cos[static_cast<size_t>(p) * D + k] = static_cast<float>(std::cos(angle));
      w.rope_sin[static_cast<size_t>(p) * D + k] = static_cast<float>(std::sin(angle));
    }
  }
  if (c.data_type == kFp16) {
    roundToFp16(&w.rope_cos);
    roundToFp16(&w.rope_sin);
  }
  return w;
}

std::string decoderModel(const DecoderConfig& c, const std::vector<int>& layer_order) {
  const int E = c.embed(), F = c.ffn, V = c.vocab, H = c.heads, D = c.head_size, S = c.max_seq_len;
  const bool bloom = isBloom(c);
  std::vector<int> order = layer_order;
  // An empty order means layers 0..layers-1; otherwise each linear and norm lists its per-layer
  // tensors in the order given.
  if (order.empty()) {
    for (int l = 0; l < c.layers; ++l) order.push_back(l);
  }
  nolktest::NetBuilder net;
  net.framework("pytorch").dataFormat("NCHW");

  nolktest::SubGraphBuilder embed = net.subGraph("embed", 0);
  embed.inputLayer("input_ids", {1, 1});
  embed.layer("embedding", kEmbedding).input("input_ids", 0, 0).tensor("tok_embd").outputShape({1, 1, E});
  // Layer 0, the ids input, gets a block of S.
  embed.output(1).memBlock(S, {0});

  nolktest::SubGraphBuilder dec = net.subGraph("decoder", 1, c.layers);
  // Each linear and norm layer lists its tensors for every repetition; a layer norm lists gain and shift.
  auto each = [&](nolktest::LayerBuilder layer, const char* name) {
    for (int l : order) layer.tensor(layerTensor(name, l));
    return layer;
  };
  auto norm = [&](nolktest::LayerBuilder layer, const char* name) {
    for (int l : order) {
      layer.tensor(layerTensor(name, l));
      if (bloom) layer.tensor(layerTensor((std::string(name) + "_bias").c_str(), l));
    }
    return layer;
  };
  const std::vector<int> heads{1, 1, H, D}, scores{H, 1, 1}, hidden{1, 1, E};
  dec.inputLayer("x_in", hidden);
  norm(dec.layer("attn_norm", bloom ? kLayerNorm : kRmsNorm), "attn_norm").input("x_in", 0, 0)
      .attr("epsilon", floatAttr(c.eps)).outputShape(hidden);
  // The third input argument is the producing layer's index in this subgraph: x_in is 0, attn_norm
  // 1, the three projections 2 to 4, and their reshapes 5 to 7.
  each(dec.layer("q_proj", kLinear), "wq").input("attn_norm", 0, 1).outputShape(hidden);
  each(dec.layer("k_proj", kLinear), "wk").input("attn_norm", 0, 1).outputShape(hidden);
  each(dec.layer("v_proj", kLinear), "wv").input("attn_norm", 0, 1).outputShape(hidden);
  const char* projections[] = {"q_proj", "k_proj", "v_proj"};
  const char* heads4d[] = {"q_4d", "k_4d", "v_4d"};
  for (int i = 0; i < 3; ++i) {
    dec.layer(heads4d[i], kReshape).input(projections[i], 0, 2 + i).attr("input_dynamic_axis", intsAttr({1}))
        .attr("output_dynamic_axis", intsAttr({1})).outputShape(heads);
  }
  const int q_4d = 5, k_4d = 6, v_4d = 7;
  int pos = 8;
  int q_in = q_4d, k_in = k_4d;
  // The rope layers take indices 8 and 9, so the caches start at 10; without them, as in Bloom,
  // the caches start at 8.
  if (!bloom) {
    dec.layer("q_rope", kRope).input("q_4d", 0, q_4d).tensor("rope_cos").tensor("rope_sin").outputShape(heads);
    dec.layer("k_rope", kRope).input("k_4d", 0, k_4d).tensor("rope_cos").tensor("rope_sin").outputShape(heads);
    q_in = 8;
    k_in = 9;
    pos = 10;
  }
  const char* q_name = bloom ? "q_4d" : "q_rope";
  const char* k_name = bloom ? "k_4d" : "k_rope";
  // For non-Bloom configs this gives k_cache 10, v_cache 11 and scores 12; for Bloom it gives 8, 9
  // and 10.
  const int k_cache = pos, v_cache = pos + 1, qk = pos + 2;
  dec.layer("k_cache", kCache).input(k_name, 0, k_in).attr("cache_dim", nolktest::intAttr(1)).outputShape(heads);
  dec.layer("v_cache", kCache).input("v_4d", 0, v_4d).attr("cache_dim", nolktest::intAttr(1)).outputShape(heads);
  dec.layer("scores", kBatchMatMul).input(q_name, 0, q_in).input("k_cache", 0, k_cache)
      .attr("type", stringAttr("QK")).attr("scale", floatAttr(1.0f / std::sqrt(static_cast<float>(D)))).outputShape(scores);
  int biased = qk;
  const char* biased_name = "scores";
  if (bloom) {
    dec.layer("alibi", kAlibi).input("scores", 0, qk).outputShape(scores);
    biased = qk + 1;
    biased_name = "alibi";
  }
  // Each index follows the previous one. Non-Bloom gives masked 13, probs 14, attn 15, attn_flat
  // 16, o_proj 17, res1 18 and ffn_norm 19; Bloom's alibi at 11 shifts these to 12..18.
  const int masked = biased + 1, probs = masked + 1, attn = probs + 1, flat = attn + 1, o_proj = flat + 1,
            res1 = o_proj + 1, ffn_norm = res1 + 1;
  dec.layer("masked", kArithmetic).input(biased_name, 0, biased).attr("type", stringAttr("MaskInf"))
      .attr("value", floatAttr(-INFINITY)).outputShape(scores);
  dec.layer("probs", kSoftmax).input("masked", 0, masked).outputShape(scores);
  dec.layer("attn", kBatchMatMul).input("probs", 0, probs).input("v_cache", 0, v_cache)
      .attr("type", stringAttr("QKV")).outputShape({1, H, D});
  dec.layer("attn_flat", kReshape).input("attn", 0, attn).attr("input_dynamic_axis", intsAttr({0}))
      .attr("output_dynamic_axis", intsAttr({1})).outputShape(hidden);
  each(dec.layer("o_proj", kLinear), "wo").input("attn_flat", 0, flat).outputShape(hidden);
  dec.layer("res1", kAdd).input("x_in", 0, 0).input("o_proj", 0, o_proj).outputShape(hidden);
  norm(dec.layer("ffn_norm", bloom ? kLayerNorm : kRmsNorm), "ffn_norm").input("res1", 0, res1)
      .attr("epsilon", floatAttr(c.eps)).outputShape(hidden);
  // Bloom's up layer sits at ffn_norm + 1 and feeds down directly; otherwise gate, up and gated
  // take ffn_norm + 1 to + 3, and down reads gated.
  int down_in = ffn_norm + 1;
  const char* down_in_name = "up";
  if (bloom) {
    each(dec.layer("up", kLinear), "wu").input("ffn_norm", 0, ffn_norm).attr("activation_type", stringAttr("Gelu"))
        .outputShape({1, 1, F});
  } else {
    each(dec.layer("gate", kLinear), "wg").input("ffn_norm", 0, ffn_norm)
        .attr("activation_type", stringAttr("Silu")).outputShape({1, 1, F});
    each(dec.layer("up", kLinear), "wu").input("ffn_norm", 0, ffn_norm).outputShape({1, 1, F});
    dec.layer("gated", kArithmetic).input("gate", 0, ffn_norm + 1).input("up", 0, ffn_norm + 2)
        .attr("type", stringAttr("ELTWISE_MUL")).outputShape({1, 1, F});
    down_in = ffn_norm + 3;
    down_in_name = "gated";
  }
  // down and res2 are 23 and 24 for non-Bloom configs, and 20 and 21 for Bloom.
  const int down = down_in + 1, res2 = down + 1;
  each(dec.layer("down", kLinear), "wd").input(down_in_name, 0, down_in).outputShape(hidden);
  dec.layer("res2", kAdd).input("res1", 0, res1).input("down", 0, down).outputShape(hidden);
  dec.output(res2);
  // Everything but the residual stream gets a block of its own, sized for the longest step: scores
  // [H, S, S], the MLP's inner width, else hidden width.
  for (int id = 1; id < res2; ++id) {
    // Ids after ffn_norm up to down_in are the MLP's inner layers and get width F. Scores through
    // probs, including alibi and masked, get width H * S. x_in and res2 lie outside the loop's
    // range and live in the common block.
    const int width = (id > ffn_norm && id <= down_in) ? F : (id >= qk && id <= probs) ? H * S : E;
    dec.memBlock(S * width, {id});
  }

  nolktest::SubGraphBuilder head = net.subGraph("head", 2);
  head.inputLayer("h_in", hidden);
  nolktest::LayerBuilder out_norm = head.layer("out_norm", bloom ? kLayerNorm : kRmsNorm);
  out_norm.input("h_in", 0, 0).tensor("output_norm").attr("epsilon", floatAttr(c.eps)).outputShape(hidden);
  if (bloom) out_norm.tensor("output_norm_bias");
  head.layer("logits", kLinear).input("out_norm", 0, 1).tensor("w_lm").outputShape({1, 1, V});
  // out_norm gets a block of S * E and logits a block of S * V.
  head.output(2).memBlock(S * E, {1}).memBlock(S * V, {2});

  // One block of S * E holds the residual stream across the subgraphs: embed's layer 1, the
  // decoder's x_in (0) and res2, and the head's h_in (0).
  net.commonBlock(S * E, {{0, {1}}, {1, {0, res2}}, {2, {0}}});
  return net.serialize();
}

std::string decoderWeightsFile(const DecoderConfig& c, const DecoderWeights& w) {
  const int E = c.embed(), F = c.ffn, V = c.vocab, D = c.head_size;
  const Form form = linearForm(c, false);
  const bool bloom = isBloom(c);
  std::vector<Tensor> tensors;
  std::vector<uint16_t> halves;
  for (float x : w.embedding) halves.push_back(nolktest::floatToHalf(x));
  // Always written as fp16, matching the rounding in makeDecoderWeights.
  tensors.push_back({"tok_embd", {E, V}, kFp16, bytesOf(halves)});
  for (int l = 0; l < c.layers; ++l) {
    const LayerWeights& lw = w.layers[l];
    tensors.push_back(netTensor(c, layerTensor("attn_norm", l), {E}, lw.attn_norm));
    if (bloom) tensors.push_back(netTensor(c, layerTensor("attn_norm_bias", l), {E}, lw.attn_norm_bias));
    tensors.push_back(linearTensor(layerTensor("wq", l), lw.wq, E, E, form));
    tensors.push_back(linearTensor(layerTensor("wk", l), lw.wk, E, E, form));
    tensors.push_back(linearTensor(layerTensor("wv", l), lw.wv, E, E, form));
    tensors.push_back(linearTensor(layerTensor("wo", l), lw.wo, E, E, form));
    tensors.push_back(netTensor(c, layerTensor("ffn_norm", l), {E}, lw.ffn_norm));
    if (bloom) tensors.push_back(netTensor(c, layerTensor("ffn_norm_bias", l), {E}, lw.ffn_norm_bias));
    if (!bloom) tensors.push_back(linearTensor(layerTensor("wg", l), lw.wg, E, F, form));
    tensors.push_back(linearTensor(layerTensor("wu", l), lw.wu, E, F, form));
    tensors.push_back(linearTensor(layerTensor("wd", l), lw.wd, F, E, form));
  }
  tensors.push_back(netTensor(c, "output_norm", {E}, w.out_norm));
  if (bloom) tensors.push_back(netTensor(c, "output_norm_bias", {E}, w.out_norm_bias));
  // Uses the lm_head form from linearForm(c, true), the same one makeDecoderWeights rounded to.
  tensors.push_back(linearTensor("w_lm", w.lm_head, E, V, linearForm(c, true)));
  if (!bloom) {
    tensors.push_back(netTensor(c, "rope_cos", {c.rope_positions, D}, w.rope_cos));
    tensors.push_back(netTensor(c, "rope_sin", {c.rope_positions, D}, w.rope_sin));
  }

  // The records' size does not depend on the data: a first pass finds where the region starts, so that
  // every tensor can start on a 64-byte boundary of the file, as converters lay them out (or at a chosen
  // distance past it).
  nolktest::WeightsFileWriter probe;
  // Offsets are placeholders of 0; only the size of the records matters here, since it fixes where
  // the data region begins.
  for (const Tensor& t : tensors) probe.addRecord({t.name, t.dims, t.data_type, 0, 0, t.group_size, t.layout_code});
  const size_t region_start = probe.bytes().size();
  nolktest::WeightsFileWriter file;
  for (const Tensor& t : tensors) {
    const size_t end = region_start + static_cast<size_t>(file.appendData("", 0));
    // Pads the absolute file position up to the next multiple of 64 and then adds
    // tensor_misalignment. With region_start 200 and no data yet, 56 bytes of padding put the
    // tensor at 256, or at 260 with a misalignment of 4.
    const std::string padding((64 - end % 64) % 64 + static_cast<size_t>(c.tensor_misalignment), '\0');
    file.appendData(padding.data(), padding.size());
    const int64_t offset = file.appendData(t.data.data(), t.data.size());
    // The record stores the offset appendData returned, counted from the data region. The real
    // records are the same size as the probe's, so region_start still holds.
    file.addRecord({t.name, t.dims, t.data_type, offset, 0, t.group_size, t.layout_code});
  }
  return file.bytes();
}

}  // namespace nolkfixture
