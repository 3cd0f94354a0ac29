/*
 * Builds the model folders the 1B backend tests load: both simulator graphs come from one JSON
 * header that scripts their logits, next to a packed embedding table and the named-byte
 * vocabulary. small_constants and params_for give the matching geometry and greedy settings, and
 * start combines them into a ready backend.
 */
#include "tests/llm_backend/apu13b/apu1b_fixture.h"

#include <cstdint>

#include "npu_sim/formats.h"
#include "tests/llm_backend/apu13b/apu_backend_test_support.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/tokenizer/vocab_files.h"

namespace apu1btest {

namespace {

// A logits-only simulator graph of `rows` rows whose row r yields script[visible columns - base].
std::string graph_bytes(int rows, const std::vector<int>& script, int base) {
  // Joins the script ids with commas for the JSON array; an empty script gives an empty array.
  std::string list;
  for (int t : script) list += (list.empty() ? "" : ",") + std::to_string(t);
  // E and V come from kHidden and kVocab1b, so the graph geometry matches small_constants and the
  // embedding file; eos_id 2 is the id of "</s>" in named_byte_vocab.
  const std::string json = "{\"io\":\"logits_only\",\"layers\":[0,1],\"rows\":" + std::to_string(rows) +
                           ",\"E\":" + std::to_string(kHidden) + ",\"H\":1,\"hd\":128,\"ML\":1024,\"V\":" +
                           std::to_string(kVocab1b) + ",\"data_type\":2,\"weights_crc\":0,\"script\":[" + list +
                           "],\"script_base\":" + std::to_string(base) + ",\"eos_id\":2}";
  const uint32_t len = static_cast<uint32_t>(json.size());
  // The header is the 8-byte magic, then the JSON length as 4 bytes in host byte order, then the
  // JSON itself.
  return std::string(npu_sim::kGraphMagic, 8) + std::string(reinterpret_cast<const char*>(&len), 4) + json;
}

}  // namespace

std::string write_model(const std::string& name, const std::vector<int>& script, int base) {
  const std::string dir = npufixture::fixture_dir(name);
  // Both graphs get the same script and base, so decoding continues the script where the prompt
  // pass left it.
  npufixture::write_file(dir + "/llama_1b_decoder_32t_dma.dla", graph_bytes(32, script, base));
  npufixture::write_file(dir + "/llama_1b_decoder_dma.dla", graph_bytes(1, script, base));
  // Packed rows, then one fp16 scale (0.03125) per block of 32.
  std::string embedding(static_cast<size_t>(kVocab1b) * kHidden / 2, '\x5A');
  for (int i = 0; i < kVocab1b * kHidden / 32; ++i) embedding += std::string("\x00\x28", 2);
  npufixture::write_file(dir + "/1b_embedding.bin", embedding);
  npufixture::write_file(dir + "/llama_vocab.bin", zelktest::llamaVocabBytes(apubackendtest::named_byte_vocab()));
  return dir;
}

qel::apu_1b_constants small_constants() {
  qel::apu_1b_constants c;
  c.hidden = kHidden;
  // The K and V buffers are 4096 bytes each because of this value; the buffer test checks them
  // against it.
  c.cache_bytes = 4096;
  return c;
}

qel::llm_params params_for(const std::string& dir, int n_ctx) { return apubackendtest::greedy_params(dir, n_ctx, 8); }

std::unique_ptr<TestBackend1B> start(const std::string& dir, int n_ctx) {
  std::unique_ptr<TestBackend1B> b(new TestBackend1B);
  b->use_model_constants(small_constants());
  // If init_base refuses, the unique_ptr destroys the half-set-up backend.
  if (b->init_base(params_for(dir, n_ctx)) != 0) return nullptr;
  return b;
}

}  // namespace apu1btest
