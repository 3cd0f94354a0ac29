#include "tests/llm_backend/apu_eval_parallel/eval_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "llm_backend/apu/npu_calls.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace paralleltest {
namespace {

std::string fresh_dir(const std::string& name) {
  const std::string dir = nolktest::scratchDir() + "/apu_eval_parallel_" + name;
  const std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make " + dir);
  return dir;
}

// Token 0 "<unk>", 1 "<s>", 2 "</s>", then one word per id.
std::string write_vocab(int n) {
  zelktest::VocabEntries entries = {{"<unk>", 0.0f}, {"<s>", 0.0f}, {"</s>", 0.0f}};
  for (int i = 3; i < n; ++i) entries.push_back({"w" + std::to_string(i), 0.0f});
  return zelktest::writeLlamaVocab("apu_eval_parallel_vocab_" + std::to_string(n) + ".bin", entries);
}

}  // namespace

npufixture::ApuModelConfig small_config(int decode_rows) {
  npufixture::ApuModelConfig cfg;
  cfg.E = 32;
  cfg.H = 2;
  cfg.hd = 8;
  cfg.ML = 64;
  cfg.V = 64;
  cfg.layers = 2;
  cfg.prompt_rows = 4;
  cfg.decode_rows = decode_rows;
  return cfg;
}

Model write_model(const std::string& name, const npufixture::ApuModelConfig& cfg) {
  Model m;
  m.cfg = cfg;
  m.files = npufixture::write_apu_model(fresh_dir(name), cfg);
  return m;
}

qel::apu_eval_params eval_params(const Model& m) {
  const npufixture::ApuModelConfig& c = m.cfg;
  qel::apu_eval_params p;
  p.embedding_len = c.E;
  p.n_head = c.H;
  p.hidden_dim = c.hd;
  p.n_layer = c.layers;
  p.cache_data_size = 2;
  p.output_scale = c.output_scale;
  p.embedding_scalei = c.embedding_scale;
  p.max_cache_len = c.ML;
  p.max_rope_len = c.ML;
  p.mask_len = (c.ML + 1) * 2;
  p.token_piece = c.prompt_rows;
  p.decode_piece = c.decode_rows;
  p.data_type = c.data_type;
  p.data_type_size = 2;
  p.prompt_models[0] = m.files.prompt_graphs[0];
  p.decode_models[0] = m.files.decode_graphs[0];
  p.share_weights_bins[0] = m.files.weights[0];
  p.embedding_bin = m.files.embedding;
  return p;
}

void bind_simulator() {
  static const bool bound = qel::nolk_env_init(NPU_LIBRARY);
  if (!bound) throw std::runtime_error("the simulator's wrapper library did not bind");
}

Context::Context(const Model& target, const Model* draft) {
  bind_simulator();
  ctx.allocator = std::make_unique<qel::DmaBufAllocator>();
  ctx.pool.Start(2, false, 0);
  ctx.rng.seed(7);
  ctx.n_ctx = 512;
  ctx.setup.config.n_vocab_size = target.cfg.V;
  ctx.setup.main_params = eval_params(target);
  if (draft != nullptr) ctx.setup.draft_params = eval_params(*draft);
  tokenizer_param tp;
  tp.vocab_file = write_vocab(target.cfg.V);
  tp.unk_token = "<unk>";
  tp.bos_token = "<s>";
  tp.eos_token = "</s>";
  tp.pad_token = "<pad>";
  if (tokenizer_init(&ctx.tokenizer, 1, tp) != 0) throw std::runtime_error("tokenizer_init failed");
  sampling.temperature = 0.0f;
  sampling.repeat_penalty = 1.0f;
  sampling.top_k = 1;
}

Context::~Context() {
  tokenizer_release(&ctx.tokenizer);
  ctx.pool.Stop();
}

Generation generate(qel::APUEval& eval, Context& c, const std::vector<int>& prompt, int n_tokens, int eos,
             const std::function<void()>& after_step) {
  Generation run;
  eval.init(&c.ctx, &c.ctx.setup.main_params);
  if ((run.ret = eval.load_model("tiny")) != 0) return run;
  std::vector<int> tokens = prompt;
  if ((run.ret = eval.eval_model_prefill(tokens, &c.sampling)) != 0) return run;
  run.output = tokens;
  run.pos.push_back(eval.params().pos);
  run.kv_offset.push_back(eval.params().kv_offset);
  after_step();
  while (static_cast<int>(run.output.size()) < n_tokens && run.output.back() != eos) {
    if ((run.ret = eval.eval_model_decode(tokens, &c.sampling)) != 0) return run;
    run.steps.push_back(tokens);
    run.output.insert(run.output.end(), tokens.begin(), tokens.end());
    run.pos.push_back(eval.params().pos);
    run.kv_offset.push_back(eval.params().kv_offset);
    after_step();
  }
  return run;
}

}  // namespace paralleltest
