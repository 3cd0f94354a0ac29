// Fixture kit, HTP side: writes a simulator model for the HTP front into a folder. Every part is one
// serialized file holding a prefill graph (status 0: `K` left-padded rows, no cache inputs) and a kv
// graph (`kv_rows` rows reading windows of K - kv_rows positions), each with its `.param` description.
// Part k (2, 3, ...) holds layers (k - 2) * L / parts ... ; graph names "tlm_<k>_of_<n>" and
// "tlm_kv_<k>_of_<n>" with n = parts + 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npufixture {

struct HtpModelConfig {
  int parts = 2, layers = 4, H = 2, d = 16, K = 8, E = 16, V = 64, kv_rows = 1;
  uint64_t seed = 11;
  bool strict = true;
  bool lora = false;      // graphs take a "lora_alpha" input; one LoRA file per part
  bool per_head = false;  // one cache tensor per layer and head instead of one per layer
  bool input_ids = false; // the first part takes token ids instead of embedding rows
  std::vector<int> script;
  int script_base = 0;

  int part_layers() const { return layers / parts; }
};

struct HtpModelFiles {
  std::string embedding;  // V rows of E 16-bit words
  std::vector<std::string> bins, prefill_params, kv_params, prefill_names, kv_names, loras;  // per part
};

HtpModelFiles write_htp_model(const std::string& dir, const HtpModelConfig& cfg);

// Quantisation of the fixture's io tensors (scale, offset) by role.
struct Quant {
  float scale;
  int offset;
};
Quant htp_mask_quant();    // 0.0 and -100.0 exactly representable
Quant htp_rope_quant();    // [-1, 1]
Quant htp_logits_quant();

}  // namespace npufixture
