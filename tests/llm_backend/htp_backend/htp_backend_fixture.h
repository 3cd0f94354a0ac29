// Model folders for the HTP backend tests: a simulator model in records or scripted mode under the file
// names the built-in configurations (or a JSON configuration) expect, with a vocabulary of the special
// tokens, the 256 bytes, the role tags and one long piece.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm_backend/common/llm_backend.h"
#include "tests/support/npu_fixture/htp_model_writer.h"

namespace htptest {

constexpr int kBytes = 4;     // id of byte b is kBytes + b
constexpr int kLongId = 266;  // "abcdefghijklmnopqrs\xE3": 20 bytes ending inside a character
constexpr int kVocab = 267;

// Four parts of one layer each, heads and head size of the 3B (4 x 128) or 7B (32 x 128) model.
npufixture::HtpModelConfig model_3b();
npufixture::HtpModelConfig model_7b();

struct ModelDir {
  std::string dir;
  npufixture::HtpModelConfig cfg;
  npufixture::HtpModelFiles files;  // as written, before the files were renamed
};

// A fresh folder `name` with the model under the built-in file names and the vocabulary `vocab`.
ModelDir write_builtin_model(const std::string& name, const npufixture::HtpModelConfig& cfg, const std::string& vocab);
// The model under the fixture's own file names in `dir` (a fresh folder `name` when empty), the
// vocabulary as "vocab.bin", and in `config` a configuration naming them with two role tags as added
// tokens, for the caller to change and write.
ModelDir write_json_model(const std::string& name, const npufixture::HtpModelConfig& cfg, nlohmann::json* config,
                          const std::string& dir = "");
// The vocabulary file bytes.
std::string vocab_bytes();

// The host's parameters for a greedy run over `dir`.
qel::llm_params greedy_params(const std::string& dir, int n_ctx, int n_predict);

// Tokens as the backend's tokenizer makes them (with the role tags as added tokens, or none).
std::vector<int> tokens_of(const std::string& text, bool add_bos, bool role_tags = true);

// Tokens the records model produces after `prompt`, one per step, when every step sees the whole
// conversation so far (without adapters).
std::vector<int> reference(const npufixture::HtpModelConfig& cfg, const std::vector<int>& prompt, int steps);

}  // namespace htptest
