/*
 * Writes an HTP fixture model into a folder. It writes an embedding table of simulator words, then
 * per part a prefill and a kv .param text, one tagged JSON bin naming both graphs, and an optional
 * LoRA file. param_text lists input tensors then output tensors, with ids numbered across both.
 * tagged_json puts an 8-byte magic and a u32 length before the JSON text. Paths and graph names
 * are collected per part in HtpModelFiles, in part order.
 */
#include "tests/support/npu_fixture/htp_model_writer.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/records.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace npufixture {
namespace {

struct Tensor {
  std::string name;
  int dtype;
  int dims[4];
  Quant q;
};

// Reads exactly 8 characters of magic; the length is written in host byte order.
std::string tagged_json(const char* magic, const nlohmann::json& j) {
  std::string text = j.dump();
  uint32_t len = static_cast<uint32_t>(text.size());
  return std::string(magic, 8) + std::string(reinterpret_cast<const char*>(&len), 4) + text;
}

std::string param_text(const std::string& graph, const std::vector<Tensor>& in, const std::vector<Tensor>& out) {
  std::string s = "npu_type:5\nversion:1\ngraph_name:" + graph + "\ngraph_type:0\ninput_output_num:" +
                  std::to_string(in.size()) + "-" + std::to_string(out.size()) + "\ntensors:\n";
  // Ids continue from inputs into outputs: with 5 inputs the first output gets id 5.
  int id = 0;
  for (int dir = 0; dir < 2; ++dir)
    for (const Tensor& t : dir == 0 ? in : out) {
      char block[512];
      std::snprintf(block, sizeof block,
                    "***%s tensor dtype=%d config %s***\ndims=%d-%d-%d-%d\nlayout:0\nid=%d\nscale=%.9g\noffset=%d\nend\n",
                    dir == 0 ? "input" : "output", t.dtype, t.name.c_str(), t.dims[0], t.dims[1], t.dims[2],
                    t.dims[3], id++, static_cast<double>(t.q.scale), t.q.offset);
      s += block;
    }
  return s;
}

}  // namespace

Quant htp_mask_quant() { return {100.0f / 65535.0f, -65535}; }
Quant htp_rope_quant() { return {2.0f / 65535.0f, -32768}; }
Quant htp_logits_quant() { return {0.05f, -1000}; }

HtpModelFiles write_htp_model(const std::string& dir, const HtpModelConfig& s) {
  // Rejects the configuration before anything is written when layers is not a multiple of parts, d
  // is below 8 or E below 12.
  if (s.layers % s.parts != 0 || s.d < 8 || s.E < 12) throw std::invalid_argument("unsupported HTP fixture");
  HtpModelFiles files;
  files.embedding = dir + "/embedding.bin";
  std::string table;
  // Row t holds E words from npu_sim::embedding_word(t, i), each in host byte order.
  for (int t = 0; t < s.V; ++t)
    for (int i = 0; i < s.E; ++i) {
      uint16_t w = npu_sim::embedding_word(t, i);
      table.append(reinterpret_cast<const char*>(&w), 2);
    }
  write_file(files.embedding, table);
  // Names count one more than the parts and parts are numbered from 2: with parts = 2 the graphs
  // are tlm_2_of_3, tlm_kv_2_of_3, tlm_3_of_3 and tlm_kv_3_of_3.
  const std::string of = "_of_" + std::to_string(s.parts + 1);
  const Quant raw{1.0f, 0};
  for (int p = 0; p < s.parts; ++p) {
    int k = p + 2;
    bool first = p == 0, last = p == s.parts - 1;
    std::string names[2] = {"tlm_" + std::to_string(k) + of, "tlm_kv_" + std::to_string(k) + of};
    for (int kind = 0; kind < 2; ++kind) {
      // Prefill graphs take all K rows; kv graphs take kv_rows rows and read a cache window of W =
      // K - R. With K = 8 and kv_rows = 1, R = 1 and W = 7; for prefill W = 0.
      int R = kind == 0 ? s.K : s.kv_rows, W = s.K - R;
      std::vector<Tensor> in, out;
      // The first part takes token ids (dtype 3) or embd_layernorm rows; later parts take
      // h<k-1>_Add_output_0, the previous part's output, which chains the parts by name.
      if (first && s.input_ids) in.push_back({"input_ids", 3, {1, 1, 1, R}, raw});
      else in.push_back({first ? "embd_layernorm" : "h" + std::to_string(k - 1) + "_Add_output_0", 1, {1, R, s.E, 1}, raw});
      in.push_back({"attention_mask", 1, {1, 1, R, s.K}, htp_mask_quant()});
      in.push_back({"position_ids_cos", 1, {1, 1, R, 64}, htp_rope_quant()});
      in.push_back({"position_ids_sin", 1, {1, 1, R, 64}, htp_rope_quant()});
      if (s.lora) in.push_back({"lora_alpha", 1, {1, 1, 1, 1}, raw});
      // Part p holds layers p * part_layers up to (p + 1) * part_layers; with 4 layers and 2
      // parts, part 1 holds layers 2 and 3.
      for (int l = p * s.part_layers(); l < (p + 1) * s.part_layers(); ++l)
        for (int h = 0; h < (s.per_head ? s.H : 1); ++h) {
          std::string tag = std::to_string(l) + (s.per_head ? "_h" + std::to_string(h) : "");
          int heads = s.per_head ? 1 : s.H;
          // Only kv graphs read past caches; both kinds write R new key and value rows.
          if (kind == 1) {
            in.push_back({"past_key_" + tag + "_in", 0, {heads, 1, s.d, W}, raw});
            in.push_back({"past_value_" + tag + "_in", 0, {heads, 1, W, s.d}, raw});
          }
          out.push_back({"past_key_" + tag + "_out", 0, {heads, 1, s.d, R}, raw});
          out.push_back({"past_value_" + tag + "_out", 0, {heads, 1, R, s.d}, raw});
        }
      // Only the last part emits logits; the others emit h<k>_Add_output_0 for the next part.
      if (last) out.push_back({"logits", 1, {1, R, 1, s.V}, htp_logits_quant()});
      else out.push_back({"h" + std::to_string(k) + "_Add_output_0", 1, {1, R, s.E, 1}, raw});
      std::string path = dir + "/" + names[kind] + ".param";
      write_file(path, param_text(names[kind], in, out));
      (kind == 0 ? files.prefill_params : files.kv_params).push_back(path);
      (kind == 0 ? files.prefill_names : files.kv_names).push_back(names[kind]);
    }
    // The bin's JSON maps both graph names of this part to part k, together with the seed,
    // vocabulary limit and script settings.
    nlohmann::json j = {{"seed", s.seed},     {"vocab_limit", s.V},         {"eos_id", 2},
                        {"strict", s.strict}, {"script", s.script},         {"script_base", s.script_base},
                        {"graphs", {{names[0], {{"part", k}}}, {names[1], {{"part", k}}}}}};
    files.bins.push_back(dir + "/part_" + std::to_string(k) + ".bin");
    write_file(files.bins.back(), tagged_json("SIMQNNB1", j));
    if (s.lora) {
      files.loras.push_back(dir + "/lora_" + std::to_string(k) + ".bin");
      // The salt seed * 1000 + k differs per part: seed 11 gives 11002 for part 2 and 11003 for
      // part 3.
      write_file(files.loras.back(), tagged_json("SIMLORA1", {{"part", k}, {"salt", s.seed * 1000 + k}}));
    }
  }
  return files;
}

}  // namespace npufixture
