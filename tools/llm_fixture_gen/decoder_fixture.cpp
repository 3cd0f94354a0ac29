#include "tools/llm_fixture_gen/decoder_fixture.h"

#include <cmath>
#include <random>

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
              kBatchMatMul = 96, kCache = 119, kRmsNorm = 120, kRope = 121 };

// Uniform values with standard deviation `stddev`, so activations stay O(1) through the layers.
std::vector<float> randomValues(std::mt19937& rng, size_t n, float stddev) {
  std::uniform_real_distribution<float> dist(-std::sqrt(3.0f) * stddev, std::sqrt(3.0f) * stddev);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<float> gammaValues(std::mt19937& rng, int n) {
  std::uniform_real_distribution<float> dist(0.8f, 1.2f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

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

// Symmetric 4-bit blocks of 32 per output channel: scale = max|w| / 7 in fp16, nibble = w / scale + 8.
struct Q4Blocks {
  std::vector<uint8_t> nibble;  // N rows of K
  std::vector<__fp16> scale;    // N rows of K / 32
};

Q4Blocks quantize(const std::vector<float>& w, int K, int N) {
  const int B = K / kGroup;
  Q4Blocks q{std::vector<uint8_t>(w.size()), std::vector<__fp16>(static_cast<size_t>(N) * B)};
  for (int n = 0; n < N; ++n) {
    for (int b = 0; b < B; ++b) {
      const float* block = &w[static_cast<size_t>(n) * K + b * kGroup];
      float top = 0.0f;
      for (int k = 0; k < kGroup; ++k) top = std::max(top, std::fabs(block[k]));
      const __fp16 scale = static_cast<__fp16>(top / 7.0f);
      q.scale[static_cast<size_t>(n) * B + b] = scale;
      for (int k = 0; k < kGroup; ++k) {
        const float code = scale == 0 ? 0.0f : std::round(block[k] / static_cast<float>(scale));
        q.nibble[static_cast<size_t>(n) * K + b * kGroup + k] =
            static_cast<uint8_t>(std::min(15.0f, std::max(0.0f, code + 8.0f)));
      }
    }
  }
  return q;
}

// The values the 4-bit blocks stand for; quantising them again gives the same blocks.
void dequantizeInPlace(std::vector<float>* w, int K, int N) {
  const Q4Blocks q = quantize(*w, K, N);
  for (size_t i = 0; i < w->size(); ++i) {
    const float scale = static_cast<float>(q.scale[i / kGroup]);
    (*w)[i] = (static_cast<int>(q.nibble[i]) - 8) * scale;
  }
}

std::string layerTensor(const char* name, int layer) { return std::string(name) + "." + std::to_string(layer); }

}  // namespace

DecoderWeights makeDecoderWeights(const DecoderConfig& c) {
  std::mt19937 rng(c.seed);
  const int E = c.embed(), F = c.ffn, V = c.vocab, D = c.head_size;
  const float inv_e = 1.0f / std::sqrt(static_cast<float>(E)), inv_f = 1.0f / std::sqrt(static_cast<float>(F));
  DecoderWeights w;
  w.embedding = randomValues(rng, static_cast<size_t>(V) * E, 1.0f);
  for (float& x : w.embedding) x = nolktest::halfToFloat(nolktest::floatToHalf(x));
  for (int l = 0; l < c.layers; ++l) {
    LayerWeights lw;
    lw.attn_norm = gammaValues(rng, E);
    lw.wq = randomValues(rng, static_cast<size_t>(E) * E, inv_e);
    lw.wk = randomValues(rng, static_cast<size_t>(E) * E, inv_e);
    lw.wv = randomValues(rng, static_cast<size_t>(E) * E, inv_e);
    lw.wo = randomValues(rng, static_cast<size_t>(E) * E, inv_e);
    lw.ffn_norm = gammaValues(rng, E);
    lw.wg = randomValues(rng, static_cast<size_t>(F) * E, inv_e);
    lw.wu = randomValues(rng, static_cast<size_t>(F) * E, inv_e);
    lw.wd = randomValues(rng, static_cast<size_t>(E) * F, inv_f);
    if (c.q4_linears) {
      for (std::vector<float>* m : {&lw.wq, &lw.wk, &lw.wv, &lw.wo}) dequantizeInPlace(m, E, E);
      dequantizeInPlace(&lw.wg, E, F);
      dequantizeInPlace(&lw.wu, E, F);
      dequantizeInPlace(&lw.wd, F, E);
    }
    w.layers.push_back(std::move(lw));
  }
  w.out_norm = gammaValues(rng, E);
  w.lm_head = randomValues(rng, static_cast<size_t>(V) * E, 4.0f * inv_e);
  w.rope_cos.assign(static_cast<size_t>(c.rope_positions) * D, 0.0f);
  w.rope_sin = w.rope_cos;
  for (int p = 0; p < c.rope_positions; ++p) {
    for (int k = 0; k < D / 2; ++k) {
      const double angle = p * std::pow(c.rope_base, -2.0 * k / D);
      w.rope_cos[static_cast<size_t>(p) * D + k] = static_cast<float>(std::cos(angle));
      w.rope_sin[static_cast<size_t>(p) * D + k] = static_cast<float>(std::sin(angle));
    }
  }
  return w;
}

std::string decoderModel(const DecoderConfig& c, const std::vector<int>& layer_order) {
  const int E = c.embed(), F = c.ffn, V = c.vocab, H = c.heads, D = c.head_size, S = c.max_seq_len;
  std::vector<int> order = layer_order;
  if (order.empty()) {
    for (int l = 0; l < c.layers; ++l) order.push_back(l);
  }
  nolktest::NetBuilder net;
  net.framework("pytorch").dataFormat("NCHW");

  nolktest::SubGraphBuilder embed = net.subGraph("embed", 0);
  embed.inputLayer("input_ids", {1, 1});
  embed.layer("embedding", kEmbedding).input("input_ids", 0, 0).tensor("tok_embd").outputShape({1, 1, E});
  embed.output(1).memBlock(S, {0});

  nolktest::SubGraphBuilder dec = net.subGraph("decoder", 1, c.layers);
  // Each linear and norm layer lists one tensor per repetition.
  auto perLayer = [&](nolktest::LayerBuilder layer, const char* name) {
    for (int l : order) layer.tensor(layerTensor(name, l));
    return layer;
  };
  const std::vector<int> hidden{1, 1, E};
  dec.inputLayer("x_in", hidden);
  perLayer(dec.layer("attn_norm", kRmsNorm), "attn_norm").input("x_in", 0, 0).attr("epsilon", floatAttr(c.eps))
      .outputShape(hidden);
  perLayer(dec.layer("q_proj", kLinear), "wq").input("attn_norm", 0, 1).outputShape({1, 1, E});
  perLayer(dec.layer("k_proj", kLinear), "wk").input("attn_norm", 0, 1).outputShape({1, 1, E});
  perLayer(dec.layer("v_proj", kLinear), "wv").input("attn_norm", 0, 1).outputShape({1, 1, E});
  const char* projections[] = {"q_proj", "k_proj", "v_proj"};
  const char* heads4d[] = {"q_4d", "k_4d", "v_4d"};
  for (int i = 0; i < 3; ++i) {
    dec.layer(heads4d[i], kReshape).input(projections[i], 0, 2 + i).attr("input_dynamic_axis", intsAttr({1}))
        .attr("output_dynamic_axis", intsAttr({1})).outputShape({1, 1, H, D});
  }
  dec.layer("q_rope", kRope).input("q_4d", 0, 5).tensor("rope_cos").tensor("rope_sin").outputShape({1, 1, H, D});
  dec.layer("k_rope", kRope).input("k_4d", 0, 6).tensor("rope_cos").tensor("rope_sin").outputShape({1, 1, H, D});
  dec.layer("k_cache", kCache).input("k_rope", 0, 9).attr("cache_dim", nolktest::intAttr(1))
      .outputShape({1, 1, H, D});
  dec.layer("v_cache", kCache).input("v_4d", 0, 7).attr("cache_dim", nolktest::intAttr(1))
      .outputShape({1, 1, H, D});
  dec.layer("scores", kBatchMatMul).input("q_rope", 0, 8).input("k_cache", 0, 10).attr("type", stringAttr("QK"))
      .attr("scale", floatAttr(1.0f / std::sqrt(static_cast<float>(D)))).outputShape({H, 1, 1});
  dec.layer("masked", kArithmetic).input("scores", 0, 12).attr("type", stringAttr("MaskInf"))
      .attr("value", floatAttr(-INFINITY)).outputShape({H, 1, 1});
  dec.layer("probs", kSoftmax).input("masked", 0, 13).outputShape({H, 1, 1});
  dec.layer("attn", kBatchMatMul).input("probs", 0, 14).input("v_cache", 0, 11).attr("type", stringAttr("QKV"))
      .outputShape({1, H, D});
  dec.layer("attn_flat", kReshape).input("attn", 0, 15).attr("input_dynamic_axis", intsAttr({0}))
      .attr("output_dynamic_axis", intsAttr({1}))
      .outputShape({1, 1, E});
  perLayer(dec.layer("o_proj", kLinear), "wo").input("attn_flat", 0, 16).outputShape({1, 1, E});
  dec.layer("res1", kAdd).input("x_in", 0, 0).input("o_proj", 0, 17).outputShape({1, 1, E});
  perLayer(dec.layer("ffn_norm", kRmsNorm), "ffn_norm").input("res1", 0, 18).attr("epsilon", floatAttr(c.eps))
      .outputShape({1, 1, E});
  perLayer(dec.layer("gate", kLinear), "wg").input("ffn_norm", 0, 19).attr("activation_type", stringAttr("Silu"))
      .outputShape({1, 1, F});
  perLayer(dec.layer("up", kLinear), "wu").input("ffn_norm", 0, 19).outputShape({1, 1, F});
  dec.layer("gated", kArithmetic).input("gate", 0, 20).input("up", 0, 21).attr("type", stringAttr("ELTWISE_MUL"))
      .outputShape({1, 1, F});
  perLayer(dec.layer("down", kLinear), "wd").input("gated", 0, 22).outputShape({1, 1, E});
  dec.layer("res2", kAdd).input("res1", 0, 18).input("down", 0, 23).outputShape({1, 1, E});
  dec.output(24);
  // Everything but the residual stream gets a block of its own, sized for the longest step.
  for (int id = 1; id <= 23; ++id) {
    const int width = (id >= 20 && id <= 22) ? F : (id >= 12 && id <= 14) ? H * S : E;
    dec.memBlock(S * width, {id});
  }

  nolktest::SubGraphBuilder head = net.subGraph("head", 2);
  head.inputLayer("h_in", {1, 1, E});
  head.layer("out_norm", kRmsNorm).input("h_in", 0, 0).tensor("output_norm").attr("epsilon", floatAttr(c.eps))
      .outputShape({1, 1, E});
  head.layer("logits", kLinear).input("out_norm", 0, 1).tensor("w_lm").outputShape({1, 1, V});
  head.output(2).memBlock(S * E, {1}).memBlock(S * V, {2});

  net.commonBlock(S * E, {{0, {1}}, {1, {0, 24}}, {2, {0}}});
  return net.serialize();
}

std::string decoderWeightsFile(const DecoderConfig& c, const DecoderWeights& w) {
  const int E = c.embed(), F = c.ffn, V = c.vocab, D = c.head_size;
  std::vector<Tensor> tensors;
  // A linear layer's weight [K, N]: fp32, or 4-bit layout 2 followed by its scale plane.
  auto linear = [&](const std::string& name, const std::vector<float>& values, int K, int N) {
    if (!c.q4_linears) return Tensor{name, {K, N}, 1, bytesOf(values)};
    const Q4Blocks q = quantize(values, K, N);
    return Tensor{name, {K, N}, 8,
                  bytesOf(nolkref::packLayout2(q.nibble, K, N)) +
                      bytesOf(nolkref::packScalesLayout2(q.scale, K / kGroup, N)),
                  kGroup, 2};
  };
  std::vector<uint16_t> halves;
  for (float x : w.embedding) halves.push_back(nolktest::floatToHalf(x));
  tensors.push_back({"tok_embd", {E, V}, 2, bytesOf(halves)});
  for (int l = 0; l < c.layers; ++l) {
    const LayerWeights& lw = w.layers[l];
    tensors.push_back({layerTensor("attn_norm", l), {E}, 1, bytesOf(lw.attn_norm)});
    tensors.push_back(linear(layerTensor("wq", l), lw.wq, E, E));
    tensors.push_back(linear(layerTensor("wk", l), lw.wk, E, E));
    tensors.push_back(linear(layerTensor("wv", l), lw.wv, E, E));
    tensors.push_back(linear(layerTensor("wo", l), lw.wo, E, E));
    tensors.push_back({layerTensor("ffn_norm", l), {E}, 1, bytesOf(lw.ffn_norm)});
    tensors.push_back(linear(layerTensor("wg", l), lw.wg, E, F));
    tensors.push_back(linear(layerTensor("wu", l), lw.wu, E, F));
    tensors.push_back(linear(layerTensor("wd", l), lw.wd, F, E));
  }
  tensors.push_back({"output_norm", {E}, 1, bytesOf(w.out_norm)});
  tensors.push_back({"w_lm", {E, V}, 1, bytesOf(w.lm_head)});
  tensors.push_back({"rope_cos", {c.rope_positions, D}, 1, bytesOf(w.rope_cos)});
  tensors.push_back({"rope_sin", {c.rope_positions, D}, 1, bytesOf(w.rope_sin)});

  // The records' size does not depend on the data: a first pass finds where the region starts, so that
  // every tensor can start on a 64-byte boundary of the file, as converters lay them out.
  nolktest::WeightsFileWriter probe;
  for (const Tensor& t : tensors) probe.addRecord({t.name, t.dims, t.data_type, 0, 0, t.group_size, t.layout_code});
  const size_t region_start = probe.bytes().size();
  nolktest::WeightsFileWriter file;
  for (const Tensor& t : tensors) {
    const size_t end = region_start + static_cast<size_t>(file.appendData("", 0));
    const std::string padding((64 - end % 64) % 64, '\0');
    file.appendData(padding.data(), padding.size());
    const int64_t offset = file.appendData(t.data.data(), t.data.size());
    file.addRecord({t.name, t.dims, t.data_type, offset, 0, t.group_size, t.layout_code});
  }
  return file.bytes();
}

}  // namespace nolkfixture
