/*
 * Builds scratch model folders for the 3B tests: each helper recreates its folder by name, then
 * writes either a packed binary parameter file or a JSON configuration, together with a vocabulary
 * of single bytes plus the role tags. tokens_of tokenizes on that same vocabulary through one
 * tokenizer handle made on first use, so expected token ids match those of the model folders.
 * lora_file_bytes builds LoRA weight files in memory, for the reader tests and for adapter
 * folders.
 */
#include "tests/llm_backend/apu3b/model_dir.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "llm_backend/apu/apu_model_config.h"
#include "tests/support/test_paths.h"
#include "tests/tokenizer/vocab_files.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace apu3btest {
namespace {

// Added to the vocabulary as single entries and handed to tokens_of as special tokens, so each tag
// becomes one token and is never split into bytes.
const char* const kRoleTags[] = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The folder is removed and recreated through the shell, so leftovers from an earlier run are
// gone; an empty string comes back when the command fails.
std::string new_dir(const std::string& name) {
  std::string dir = nolktest::scratchDir() + "/" + name;
  std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(command.c_str()) != 0) return "";
  return dir;
}

zelktest::VocabEntries vocab_entries() {
  zelktest::VocabEntries extra;
  for (const char* tag : kRoleTags) extra.push_back({tag, 0.0f});
  return zelktest::byteVocab(extra);
}

}  // namespace

void write_vocab(const std::string& dir, const std::string& name) {
  write_file(dir + "/" + name, zelktest::llamaVocabBytes(vocab_entries()));
}

// The 52 bytes are eight int32 values at 0 to 31, two floats at 32 to 39, mask_len at 40, the SDK
// float at 44 and chunk_num at 48, all in host byte order.
std::string bin_model_dir(const std::string& name, int chunk_num) {
  std::string dir = new_dir(name);
  // n_vocab_size, embedding_len, max_cache_len, n_head, hidden_dim, n_layer, token_piece,
  // cache_data_size, output_scale, embedding_scalei, mask_len, mtk_sdk_version, chunk_num.
  const int32_t ints[] = {64, 64, 16, 2, 8, 2, 4, 2};
  const float scales[] = {0.5f, 1024.0f};
  const int32_t mask_len = 40;
  const float sdk = 3.5f;
  std::string bytes(52, '\0');
  std::memcpy(&bytes[0], ints, sizeof ints);
  std::memcpy(&bytes[32], scales, sizeof scales);
  std::memcpy(&bytes[40], &mask_len, 4);
  std::memcpy(&bytes[44], &sdk, 4);
  std::memcpy(&bytes[48], &chunk_num, 4);
  write_file(dir + "/llama3b_model_param.bin", bytes);
  write_vocab(dir, "llama3b_10w_vocab.bin");
  return dir;
}

nlohmann::json json_config() {
  using nlohmann::json;
  // Each base configuration is sized from its cache length: for 16, rope 32 and mask 40; for 32,
  // rope 64 and mask 72. The suffix keeps the graph names apart, as in "p0.dla" and "p0_32.dla".
  auto base = [](int cache, const std::string& suffix) {
    return json{{"max_cache_len", cache},
                {"max_rope_len", 2 * cache},
                {"mask_len", 2 * cache + 8},
                {"prompt_piece", 4},
                {"decode_piece", 1},
                {"prompt_models", {"p0" + suffix, "p1" + suffix}},
                {"decode_models", {"d0" + suffix, "d1" + suffix}}};
  };
  json llm{{"version", "tiny-1"},
           {"n_vocab_size", 64},
           {"vocab_bin", "vocab.bin"},
           {"chunk_num", 2},
           {"embedding_len", 64},
           {"n_head", 2},
           {"hidden_dim", 8},
           {"n_layer", 2},
           {"cache_data_size", 2},
           {"token_out_scale", 0.5},
           {"mtk_sdk_version", 3.5},
           {"embedding_scale_i", 1024.0},
           {"quant_precision", "Tavrin_W16A16"},
           {"embedding_bin", "emb.bin"},
           {"share_weights_bins", {"w0.bin", "w1.bin"}},
           {"base_params", {base(16, ".dla"), base(32, "_32.dla")}}};
  // lora_params is an array holding a single adapter, named "style".
  llm["lora_params"] = {{{"lora_name", "style"},
                         {"intermediate_size", 6},
                         {"hidden_size", 4},
                         {"kv_cache_size", 2},
                         {"lora_rank", 2},
                         {"lora_input_len", 2},
                         {"target_modules", 14},
                         {"lora_input_size", 28},
                         {"prompt_models", {"lp0.dla", "lp1.dla"}},
                         {"decode_models", {"ld0.dla", "ld1.dla"}},
                         {"lora_weights_bins", {"lw0.bin", "lw1.bin"}}}};
  return json{{"llm_model", llm}};
}

std::string json_model_dir(const std::string& name, const nlohmann::json& config) {
  std::string dir = new_dir(name);
  write_file(dir + "/" + qel::kApuJsonConfigName, config.dump());
  write_vocab(dir, "vocab.bin");
  return dir;
}

std::vector<int> tokens_of(const std::string& text, bool add_bos) {
  // A function-local static, built once per process on the first call; later calls reuse the
  // handle and its folder.
  static void* handle = [] {
    std::string dir = new_dir("tokens_of");
    write_vocab(dir, "vocab.bin");
    tokenizer_param p;
    p.vocab_file = dir + "/vocab.bin";
    p.unk_token = "<unk>";
    p.bos_token = "<s>";
    p.eos_token = "</s>";
    p.pad_token = "<pad>";
    p.special_tokens.assign(std::begin(kRoleTags), std::end(kRoleTags));
    void* h = nullptr;
    tokenizer_init(&h, 1, p);
    return h;
  }();
  return tokenize(handle, text, add_bos, static_cast<Prompt_Handing>(7));
}

// Layout: uint32 version, uint32 count, count uint32 sizes, then the sections, section i filled
// with byte i+1. For version 1 and sizes {4, 6} that is a 16-byte header, four 0x01 and six 0x02,
// 26 bytes in all.
std::string lora_file_bytes(uint32_t version, const std::vector<uint32_t>& sizes) {
  std::string out(8 + 4 * sizes.size(), '\0');
  const uint32_t n = static_cast<uint32_t>(sizes.size());
  std::memcpy(&out[0], &version, 4);
  std::memcpy(&out[4], &n, 4);
  // With no sizes the header is only 8 bytes, and the copy is skipped rather than reading from an
  // empty vector's data pointer.
  if (!sizes.empty()) std::memcpy(&out[8], sizes.data(), 4 * sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) out.append(sizes[i], static_cast<char>(i + 1));
  return out;
}

}  // namespace apu3btest
