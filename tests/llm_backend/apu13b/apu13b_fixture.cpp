/*
 * Builds the small simulator models that the 13B tests load. small_config fills a config with a
 * narrow geometry. write_spec_model writes the model through the shared writer and renames each
 * file to the name the constants give it. It then copies those names and sets every size field
 * from the config. expected_logits and bits_of turn a raw int16 row and a row of halves into fp16
 * bit vectors that compare exactly.
 */
#include "tests/llm_backend/apu13b/apu13b_fixture.h"

#include <cstdio>
#include <cstring>

#include "tests/support/npu_fixture/apu_tensors.h"

namespace apu13btest {
namespace {

// The name is appended to dir as it stands, so it must carry its own leading '/', as
// "/7b_embedding.bin" does.
std::string move_to(const std::string& from, const std::string& dir, const std::string& name) {
  const std::string to = dir + name;
  std::rename(from.c_str(), to.c_str());
  return to;
}

}  // namespace

npufixture::ApuModelConfig small_config(int vocab, int parts, float output_scale, uint32_t seed) {
  npufixture::ApuModelConfig c;
  c.E = 32;
  c.H = 2;
  c.hd = 8;
  c.ML = 1024;
  c.V = vocab;
  c.layers = parts;
  c.parts = parts;
  c.prompt_rows = 32;
  c.decode_rows = 1;
  c.data_type = 2;
  c.output_scale = output_scale;
  c.seed = seed;
  return c;
}

SpecModel write_spec_model(const std::string& dir, const npufixture::ApuModelConfig& cfg,
                           const qel::apu_spec_model_constants& names, const std::string& embedding_name) {
  SpecModel m;
  m.cfg = cfg;
  m.files = npufixture::write_apu_model(dir, cfg);
  // Files are renamed part by part, so `names` must hold at least cfg.parts entries in each list.
  m.files.embedding = move_to(m.files.embedding, dir, embedding_name);
  for (int p = 0; p < cfg.parts; ++p) {
    m.files.weights[p] = move_to(m.files.weights[p], dir, names.shared_weights[p]);
    m.files.prompt_graphs[p] = move_to(m.files.prompt_graphs[p], dir, names.prompt_graphs[p]);
    m.files.decode_graphs[p] = move_to(m.files.decode_graphs[p], dir, names.decode_graphs[p]);
  }
  qel::apu_spec_model_constants& c = m.constants;
  // The names are copied first and the geometry fields are overwritten after it, so only the file
  // names survive from `names`.
  c = names;
  c.vocab_size = cfg.V;
  c.hidden = cfg.E;
  c.cache_len = cfg.ML;
  c.heads = cfg.H;
  // The config has one head count, so the key/value heads equal the query heads.
  c.kv_heads = cfg.H;
  c.head_dim = cfg.hd;
  c.layers = cfg.layers;
  c.chunk = cfg.prompt_rows;
  c.logit_scale = cfg.output_scale;
  c.embedding_factor = cfg.embedding_scale;
  return m;
}

std::vector<uint16_t> expected_logits(const std::vector<int16_t>& row, float scale) {
  std::vector<uint16_t> out;
  // The product is taken in float and converted to fp16 once. The expected bits therefore round
  // exactly as a model scaling in float would.
  for (int16_t q : row) out.push_back(npufixture::fp16_bits(static_cast<float>(q) * scale));
  return out;
}

std::vector<uint16_t> bits_of(const qel::half* row, int n) {
  std::vector<uint16_t> out(n);
  // Two bytes per half: n halves become n raw bit patterns, compared without any float tolerance.
  std::memcpy(out.data(), row, 2 * static_cast<size_t>(n));
  return out;
}

}  // namespace apu13btest
