// One weight-shared model file of the HTP front: its graphs, their registrations and their execution
// in records mode (core/records.h).
//
// Serialized file: the 8 bytes "SIMQNNB1", a little-endian u32 length, then JSON {"seed", "vocab_limit",
// "eos_id", "strict", "script", "script_base", "graphs": {"<graph name>": {"part": k}}}.
// LoRA file: "SIMLORA1", u32 length, JSON {"part": k, "salt": s}.
//
// Tensors are recognised by name: "layernorm" (embedding rows, 16-bit table words), "input_ids"
// (int32), "Add_output_0" (hidden state in or out), "attention_mask", "position_ids_cos",
// "position_ids_sin", "lora_alpha", "past_key_<l>_in" (H, 1, d, W) and "past_value_<l>_in" (H, 1, W, d)
// (the cache windows), "past_key_<l>_out" (H, 1, d, rows) and "past_value_<l>_out" (H, 1, rows, d), and
// "logits". Mask columns below W are window columns; the rest are the current rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/param_file.h"
#include "nolk_npu_network.h"

namespace npu_sim {

struct HtpGraph {
  ParamGraph param;
  int part = 0;
  uint64_t lora_salt = 0;
  bool inputs_registered = false, outputs_registered = false;
  std::vector<ion_tensor_entry> inputs, outputs;  // snapshots taken at registration
};

struct HtpModel {
  std::string path;
  uint64_t seed = 0;
  int vocab_limit = 0;
  int eos_id = 2;
  bool strict = true;
  std::vector<int> script;
  int script_base = 0;
  std::map<int, HtpGraph> graphs;  // by graph id
};

// Reads the serialized file and the graph descriptions; false with `error`.
bool load_htp_model(const std::string& path, const char** param_paths, const int* ids, int count,
                    HtpModel* out, std::string* error);
int register_tensors(HtpModel& m, int id, const ion_tensor_entry* in, int n_in, const ion_tensor_entry* out,
                     int n_out);
int deregister_tensors(HtpModel& m, int id, bool inputs_only);
int apply_lora(HtpModel& m, int id, const std::string& path);
int execute_graph(HtpModel& m, int id);

}  // namespace npu_sim
