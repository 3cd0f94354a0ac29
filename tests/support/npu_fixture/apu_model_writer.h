// Fixture kit, APU side: writes a small simulator model (graphs, shared weights, 4-bit embedding table)
// into a folder. The layers are split evenly over `parts`; each part has a prompt graph of
// `prompt_rows` rows and a decode graph of `decode_rows` rows sharing one weights file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npufixture {

struct ApuModelConfig {
  int E = 32, H = 2, hd = 8, ML = 16, V = 64;
  int layers = 2, parts = 1;
  int prompt_rows = 4, decode_rows = 1;
  int data_type = 2;    // 1 fp16, 2 int16
  int rope_inputs = 1;  // 1 combined cos+sin input, 2 split
  float embedding_scale = 1024.0f, hidden_scale = 1024.0f, kv_scale = 2048.0f;
  float output_scale = 1.0f / 1024.0f;
  uint32_t seed = 1;
  std::string mode = "decoder";  // or "scripted"
  std::vector<int> script;
  int script_base = 0;
  int eos_id = 2;
  bool strict = true;
  std::vector<uint64_t> adapter_bytes;  // per adapter input of every graph

  int part_layers() const { return layers / parts; }
};

struct ApuModelFiles {
  std::string embedding;  // V*E/2 packed nibbles, then V*E/32 fp16 scales
  std::vector<std::string> weights, prompt_graphs, decode_graphs;  // one per part
  std::vector<std::string> adapters;  // raw fp16 values, one file per adapter input
};

ApuModelFiles write_apu_model(const std::string& dir, const ApuModelConfig& cfg);

// The bytes of one graph file for part `part` with `rows` rows (descriptor as the simulator reads it).
std::string apu_graph_bytes(const ApuModelConfig& cfg, int part, int rows, uint32_t weights_crc);

}  // namespace npufixture
