/*
 * Builds a simulator model folder from a config. write_apu_model checks the layer split and writes
 * the 4-bit embedding table. It then writes, for each part, a weights file and two graph
 * descriptors that carry that weights file's CRC, followed by any adapter files. All data come
 * from mt19937 generators seeded from cfg.seed, so one config gives the same bytes each time.
 */
#include "tests/support/npu_fixture/apu_model_writer.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "npu_sim/formats.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/apu_tensors.h"

namespace npufixture {
namespace {

void append_matrix(std::string* out, std::mt19937* rng, int rows, int cols) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // Values are uniform in [-1, 1) times 1/sqrt(cols): 32 columns give a gain of about 0.177.
  float gain = 1.0f / std::sqrt(static_cast<float>(cols));
  for (int i = 0; i < rows * cols; ++i) {
    uint16_t b = fp16_bits(dist(*rng) * gain);
    out->append(reinterpret_cast<const char*>(&b), 2);
  }
}

// SWT1 file of one part; returns the payload CRC through `crc`.
std::string weights_bytes(const ApuModelConfig& s, int part, uint32_t* crc) {
  // Each part gets its own seed: seed 1 gives 131 for part 0 and 132 for part 1.
  std::mt19937 rng(s.seed * 131 + part);
  std::string payload;
  int A = s.H * s.hd;
  // Part 0 starts with an E × 2hd matrix, each layer adds three A × E matrices and one E × A, and
  // the last part ends with V × E. With the defaults (E 32, H 2, hd 8, two layers, one part) that
  // is 512 + 4096 + 2048 = 6656 values, which is 13312 bytes, or 13319 with the filler.
  if (part == 0) append_matrix(&payload, &rng, s.E, 2 * s.hd);
  for (int l = 0; l < s.part_layers(); ++l) {
    append_matrix(&payload, &rng, A, s.E);
    append_matrix(&payload, &rng, A, s.E);
    append_matrix(&payload, &rng, A, s.E);
    append_matrix(&payload, &rng, s.E, A);
  }
  if (part == s.parts - 1) append_matrix(&payload, &rng, s.V, s.E);
  payload.append("filler!", 7);  // an odd total size
  npu_sim::WeightsHeader h{};
  std::memcpy(h.magic, npu_sim::kWeightsMagic, 4);
  h.part = static_cast<uint32_t>(part);
  h.seed = s.seed;
  h.payload_len = payload.size();
  // The CRC covers the payload only and is handed back so the graph files can carry it.
  h.crc32 = npu_sim::crc32(payload.data(), payload.size());
  *crc = h.crc32;
  // The header is copied as raw struct bytes in host byte order.
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

std::string embedding_bytes(const ApuModelConfig& s) {
  if (s.E % 32 != 0) throw std::invalid_argument("embedding length must be whole blocks of 32");
  std::mt19937 rng(s.seed * 7919 + 5);
  // Each byte holds two 4-bit values: the defaults give 64 × 32 / 2 = 1024 bytes, then 64 fp16
  // scales (one per 32 values) adding 128 bytes.
  std::string packed(static_cast<size_t>(s.V) * s.E / 2, '\0');
  for (auto& c : packed) c = static_cast<char>(rng() & 0xFF);
  std::string scales;
  std::uniform_real_distribution<float> dist(0.02f, 0.06f);
  for (int i = 0; i < s.V * s.E / 32; ++i) {
    uint16_t b = fp16_bits(dist(rng));
    scales.append(reinterpret_cast<const char*>(&b), 2);
  }
  return packed + scales;
}

}  // namespace

std::string apu_graph_bytes(const ApuModelConfig& s, int part, int rows, uint32_t weights_crc) {
  // "layers" holds [first layer, count]: 4 layers over 2 parts give part 1 the pair [2, 2].
  nlohmann::json j = {{"mode", s.mode},
                      {"part", part},
                      {"parts", s.parts},
                      {"layers", {part * s.part_layers(), s.part_layers()}},
                      {"rows", rows},
                      {"E", s.E},
                      {"H", s.H},
                      {"hd", s.hd},
                      {"ML", s.ML},
                      {"V", s.V},
                      {"data_type", s.data_type},
                      {"rope_inputs", s.rope_inputs},
                      {"embedding_scale", s.embedding_scale},
                      {"hidden_scale", s.hidden_scale},
                      {"kv_scale", s.kv_scale},
                      {"output_scale", s.output_scale},
                      {"adapter_bytes", s.adapter_bytes},
                      {"weights_crc", weights_crc},
                      {"strict", s.strict},
                      {"script", s.script},
                      {"script_base", s.script_base},
                      {"eos_id", s.eos_id}};
  std::string text = j.dump();
  uint32_t len = static_cast<uint32_t>(text.size());
  // The result is eight magic bytes, a 32-bit host-order text length, then the JSON text.
  return std::string(npu_sim::kGraphMagic, 8) + std::string(reinterpret_cast<const char*>(&len), 4) + text;
}

ApuModelFiles write_apu_model(const std::string& dir, const ApuModelConfig& s) {
  if (s.layers % s.parts != 0) throw std::invalid_argument("layers must split evenly over the parts");
  ApuModelFiles files;
  files.embedding = dir + "/embedding.bin";
  write_file(files.embedding, embedding_bytes(s));
  for (int p = 0; p < s.parts; ++p) {
    uint32_t crc = 0;
    std::string tag = std::to_string(p);
    files.weights.push_back(dir + "/weights_" + tag + ".bin");
    write_file(files.weights.back(), weights_bytes(s, p, &crc));
    files.prompt_graphs.push_back(dir + "/prompt_" + tag + ".dla");
    // Both graphs of a part carry the same weights CRC.
    write_file(files.prompt_graphs.back(), apu_graph_bytes(s, p, s.prompt_rows, crc));
    files.decode_graphs.push_back(dir + "/decode_" + tag + ".dla");
    write_file(files.decode_graphs.back(), apu_graph_bytes(s, p, s.decode_rows, crc));
  }
  for (size_t j = 0; j < s.adapter_bytes.size(); ++j) {
    std::mt19937 rng(s.seed * 31 + static_cast<uint32_t>(j));
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    std::string bytes;
    // Writes half the requested byte count as fp16 values, so an odd request of 9 bytes writes 4
    // values, which is 8 bytes.
    for (uint64_t i = 0; i < s.adapter_bytes[j] / 2; ++i) {
      uint16_t b = fp16_bits(dist(rng));
      bytes.append(reinterpret_cast<const char*>(&b), 2);
    }
    files.adapters.push_back(dir + "/adapter_" + std::to_string(j) + ".bin");
    write_file(files.adapters.back(), bytes);
  }
  return files;
}

}  // namespace npufixture
