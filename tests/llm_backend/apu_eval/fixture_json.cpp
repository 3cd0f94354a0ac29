/*
 * Builds the backend's JSON configuration from a fixture model's numbers and file paths and writes
 * it into a model folder. write_plain_config extends the entry that fixture_model_entry builds,
 * then writes it along with the chat vocabulary.
 */
#include "tests/llm_backend/apu_eval/fixture_json.h"

#include "llm_backend/apu/apu_model_config.h"
#include "tests/llm_backend/apu_eval/chat_vocab.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace apuevaltest {

nlohmann::json fixture_model_entry(const npufixture::ApuModelConfig& c, const npufixture::ApuModelFiles& f,
                                   const std::string& version, const std::string& folder) {
  // Keeps the text after the last slash and prefixes folder; with no slash, rfind gives npos and
  // npos + 1 wraps to 0, so the whole path is kept.
  auto name = [&](const std::string& path) { return folder + path.substr(path.rfind('/') + 1); };
  nlohmann::json prompts = nlohmann::json::array(), decodes = nlohmann::json::array(),
                 weights = nlohmann::json::array();
  // Each per-part list gets c.parts entries in part order, so the files must hold at least that
  // many.
  for (int p = 0; p < c.parts; ++p) {
    prompts.push_back(name(f.prompt_graphs[p]));
    decodes.push_back(name(f.decode_graphs[p]));
    weights.push_back(name(f.weights[p]));
  }
  nlohmann::json base{{"max_cache_len", c.ML},
                      {"max_rope_len", c.ML},
                      {"mask_len", (c.ML + 1) * 2},
                      {"prompt_piece", c.prompt_rows},
                      {"decode_piece", 1},
                      {"prompt_models", prompts},
                      {"decode_models", decodes}};
  // The SDK version is always 3.0 here, whatever rope_inputs is. data_type 2 selects the W16A16
  // precision name, and any other value the FP one.
  return nlohmann::json{{"version", version},
                        {"embedding_len", c.E},
                        {"n_head", c.H},
                        {"hidden_dim", c.hd},
                        {"n_layer", c.layers},
                        {"cache_data_size", 2},
                        {"token_out_scale", c.output_scale},
                        {"mtk_sdk_version", 3.0},
                        {"embedding_scale_i", c.embedding_scale},
                        {"quant_precision", c.data_type == 2 ? "Tavrin_W16A16" : "Tavrin_FP"},
                        {"embedding_bin", name(f.embedding)},
                        {"share_weights_bins", weights},
                        {"base_params", {base}}};
}

void write_plain_config(const std::string& dir, const npufixture::ApuModelConfig& c,
                        const npufixture::ApuModelFiles& f) {
  // No folder prefix, so each file name resolves inside dir, where the configuration itself is
  // written.
  nlohmann::json llm = fixture_model_entry(c, f, "tiny-plain");
  llm["n_vocab_size"] = c.V;
  llm["vocab_bin"] = "vocab.bin";
  llm["chunk_num"] = c.parts;
  npufixture::write_file(dir + "/" + qel::kApuJsonConfigName, nlohmann::json{{"llm_model", llm}}.dump());
  npufixture::write_file(dir + "/vocab.bin", zelktest::llamaVocabBytes(chat_vocab_entries()));
}

}  // namespace apuevaltest
