/*
 * Writes a small simulator model under the 7B backend's file names, and builds the byte images
 * that tests compare against. write_model_7b has the shared writer produce a generic model and
 * renames each file into its fixed 7B name. It then adds the parameter file from param_bytes.
 * expected_logits rebuilds the fp16 bits for a raw row, and bits_of reads the context's half row
 * as the same bits.
 */
#include "tests/llm_backend/apu7b/apu7b_fixture.h"

#include <cstdio>
#include <cstring>

#include "tests/support/npu_fixture/apu_tensors.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace apu7btest {
namespace {

// Returns the destination path so the caller's record of paths follows the rename; name carries
// its own leading slash.
std::string move_to(const std::string& from, const std::string& dir, const std::string& name) {
  const std::string to = dir + name;
  std::rename(from.c_str(), to.c_str());
  return to;
}

template <typename T>
void put(std::string* out, T v) {
  // Appends the value's bytes in host order, with sizeof v setting the width: 4 bytes for both
  // int32_t and float.
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

npufixture::ApuModelConfig small_7b_config() {
  npufixture::ApuModelConfig c;
  c.E = 32;
  c.H = 2;
  c.hd = 8;
  c.ML = 32;
  c.V = 60;
  c.layers = 2;
  c.parts = 2;
  c.prompt_rows = 8;
  c.decode_rows = 1;
  c.data_type = 2;
  c.output_scale = 0.0014282279f;  // not a power of two, so the two conversion forms differ
  return c;
}

std::string param_bytes(const npufixture::ApuModelConfig& c, int mask_len) {
  std::string out;
  // Eight int32 fields (V, E, ML, H, hd, layers, prompt_rows and a constant 2), then two floats
  // and mask_len: 11 fields, 44 bytes in all.
  for (int v : {c.V, c.E, c.ML, c.H, c.hd, c.layers, c.prompt_rows, 2}) put<int32_t>(&out, v);
  put<float>(&out, c.output_scale);
  put<float>(&out, c.embedding_scale);
  put<int32_t>(&out, mask_len);
  return out;
}

Model7b write_model_7b(const std::string& name, const npufixture::ApuModelConfig& cfg) {
  Model7b m;
  m.dir = npufixture::fixture_dir(name);
  m.cfg = cfg;
  m.files = npufixture::write_apu_model(m.dir, cfg);
  m.files.embedding = move_to(m.files.embedding, m.dir, "/7b_sorvu_embedding.bin");
  const char* prompt[] = {"/llama_7b_decoder_128t_dma_small_0.dla", "/llama_7b_decoder_128t_dma_small_1.dla"};
  const char* decode[] = {"/llama_7b_decoder_dma_small_0.dla", "/llama_7b_decoder_dma_small_1.dla"};
  for (int h = 0; h < 2; ++h) {
    m.files.weights[h] = move_to(m.files.weights[h], m.dir, "/shared_weights_7b_sorvu_" + std::to_string(h) + ".bin");
    m.files.prompt_graphs[h] = move_to(m.files.prompt_graphs[h], m.dir, prompt[h]);
    m.files.decode_graphs[h] = move_to(m.files.decode_graphs[h], m.dir, decode[h]);
  }
  // With ML 32 this is 80 bytes, 14 above the 66 of one fp16 row of ML + 1 entries.
  m.mask_len = 2 * (cfg.ML + 1) + 14;  // a decode mask buffer larger than the row it holds
  npufixture::write_file(m.dir + "/llama7b_model_param.bin", param_bytes(cfg, m.mask_len));
  return m;
}

std::vector<uint16_t> expected_logits(const std::vector<int16_t>& row, float output_scale) {
  std::vector<uint16_t> out;
  const float scale = npufixture::fp16_value(npufixture::fp16_bits(output_scale));
  // For V 60, grouped is 56: entries 0 to 55 use the fp16-rounded scale, and the last four use the
  // full float one.
  const size_t grouped = row.size() / 8 * 8;
  for (size_t i = 0; i < row.size(); ++i) {
    const float q = static_cast<float>(row[i]);
    out.push_back(i < grouped ? npufixture::fp16_bits(scale * npufixture::fp16_value(npufixture::fp16_bits(q)))
                              : npufixture::fp16_bits(q * output_scale));
  }
  return out;
}

std::vector<uint16_t> bits_of(const qel::half* row, int n) {
  std::vector<uint16_t> out(n);
  // Copies the 2-byte bit patterns of n halves as they are.
  std::memcpy(out.data(), row, 2 * static_cast<size_t>(n));
  return out;
}

}  // namespace apu7btest
