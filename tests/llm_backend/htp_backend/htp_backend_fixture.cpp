/*
 * Builds simulator model folders for the HTP backend tests, and the values the tests expect from
 * them. write_htp_model writes the model files. write_builtin_model then renames them to the fixed
 * names the built-in configurations look for, while write_json_model keeps the fixture's names and
 * returns a JSON configuration that names them. vocab_bytes produces the one vocabulary that every
 * folder and tokens_of use. reference predicts each generated token by replaying the records model
 * step by step.
 */
#include "tests/llm_backend/htp_backend/htp_backend_fixture.h"

#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "core/records.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_json_config_writer.h"
#include "tests/tokenizer/vocab_files.h"
#include "zelk_tokenizer.h"

namespace htptest {

namespace {

// The order of these tags fixes their ids, which follow the 4 special tokens and the 256 bytes:
// "[|Human|]:" is 260 and "[|SYSTEM|]:" is 265. That leaves 266 for the long piece and 267 entries
// in all, matching kLongId and kVocab.
const char* const kRoleTags[] = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};

void rename_file(const std::string& from, const std::string& to) {
  // std::rename returns non-zero on failure, and throwing then stops the test during folder setup.
  if (std::rename(from.c_str(), to.c_str()) != 0) throw std::runtime_error("cannot rename " + from);
}

}  // namespace

npufixture::HtpModelConfig model_3b() {
  npufixture::HtpModelConfig c;
  c.parts = 4;
  c.layers = 4;
  c.H = 4;
  c.d = 128;
  c.K = 48;
  c.E = 16;
  c.V = kVocab;
  return c;
}

npufixture::HtpModelConfig model_7b() {
  npufixture::HtpModelConfig c = model_3b();
  c.H = 32;
  return c;
}

std::string vocab_bytes() {
  zelktest::VocabEntries v = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"<pad>", 0}};
  // Byte b lands at id 4 + b, which is the kBytes offset the tests use to script byte tokens.
  for (int b = 0; b < 256; ++b) v.emplace_back(std::string(1, static_cast<char>(b)), 0.0f);
  for (const char* t : kRoleTags) v.emplace_back(t, 0.0f);
  // Nineteen letters followed by the byte 0xE3, which opens a three-byte UTF-8 sequence, so the
  // piece ends inside a character.
  v.emplace_back("abcdefghijklmnopqrs\xE3", 0.0f);
  return zelktest::llamaVocabBytes(v);
}

ModelDir write_builtin_model(const std::string& name, const npufixture::HtpModelConfig& cfg, const std::string& vocab) {
  ModelDir m{npufixture::fixture_dir(name), cfg, {}};
  m.files = npufixture::write_htp_model(m.dir, cfg);
  for (int p = 0; p < cfg.parts; ++p) {
    // Parts 0 to 3 take the numbers 2 to 5 of "_of_5"; for example, part 0 becomes
    // "..._2_of_5_shared.param".
    const std::string k = std::to_string(p + 2);
    rename_file(m.files.prefill_params[p], m.dir + "/libqc-hf-llama-7b_" + k + "_of_5_shared.param");
    rename_file(m.files.kv_params[p], m.dir + "/libqc-hf-llama-7b-kv_" + k + "_of_5_shared.param");
    rename_file(m.files.bins[p], m.dir + "/weights_shared_quant_4w16a32b_" + k + "_of_5_serialized.bin");
  }
  rename_file(m.files.embedding, m.dir + "/llama7b_embedding_layernorm.bin");
  npufixture::write_file(m.dir + "/" + vocab, vocab_bytes());
  return m;
}

ModelDir write_json_model(const std::string& name, const npufixture::HtpModelConfig& cfg, nlohmann::json* config,
                          const std::string& dir) {
  // Passing a non-empty dir lets the JSON model share a folder that already holds a built-in
  // model.
  ModelDir m{dir.empty() ? npufixture::fixture_dir(name) : dir, cfg, {}};
  m.files = npufixture::write_htp_model(m.dir, cfg);
  npufixture::write_file(m.dir + "/vocab.bin", vocab_bytes());
  npufixture::QcomJsonConfig json_cfg = npufixture::qcom_json_config_for(m.files);
  json_cfg.added_tokens = std::vector<std::string>{"[|Human|]:", "[|AI|]:"};
  *config = npufixture::qcom_json(json_cfg);
  return m;
}

qel::llm_params greedy_params(const std::string& dir, int n_ctx, int n_predict) {
  qel::llm_params p;
  p.model_dir = dir.c_str();
  p.seed = 5;
  p.thread_count = 2;
  p.n_ctx = n_ctx;
  p.max_output_tokens = n_predict;
  p.power_level = 7;
  p.top_k = 40;
  p.top_p = 0.95f;
  p.temperature = 0.0f;
  p.repeat_penalty = 1.0f;
  p.platform = "SM8650";
  return p;
}

std::vector<int> tokens_of(const std::string& text, bool add_bos, bool role_tags) {
  const std::string path = npufixture::fixture_dir("tokens_of") + "/vocab.bin";
  // The vocabulary file is rewritten on every call, into a folder of its own that no model folder
  // uses.
  npufixture::write_file(path, vocab_bytes());
  tokenizer_param tp;
  tp.vocab_file = path;
  tp.unk_token = "<unk>";
  tp.bos_token = "<s>";
  tp.eos_token = "</s>";
  tp.pad_token = "<pad>";
  if (role_tags) tp.special_tokens.assign(std::begin(kRoleTags), std::end(kRoleTags));
  void* h = nullptr;
  if (tokenizer_init(&h, 1, tp) != 0) return {};
  std::vector<int> ids = tokenize(h, text, add_bos, static_cast<Prompt_Handing>(7));
  tokenizer_release(&h);
  return ids;
}

std::vector<int> reference(const npufixture::HtpModelConfig& cfg, const std::vector<int>& prompt, int steps) {
  std::vector<npu_sim::Visible> seen;
  // Each visible token is paired with its position: a 3-token prompt takes positions 0 to 2, and
  // the first generated token takes position 3.
  for (size_t i = 0; i < prompt.size(); ++i) seen.push_back({prompt[i], static_cast<int>(i)});
  std::vector<int> out;
  for (int s = 0; s < steps; ++s) {
    // Each step hashes every (token, position) pair seen so far, so the next token depends on the
    // whole conversation, not only on the last token.
    const int next = npu_sim::records_next_token(cfg.seed, 0, npu_sim::visible_hash(seen), cfg.V);
    out.push_back(next);
    seen.push_back({next, static_cast<int>(seen.size())});
  }
  return out;
}

}  // namespace htptest
