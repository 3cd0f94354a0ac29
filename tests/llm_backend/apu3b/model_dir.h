// Model folders for the 3B backend tests: a binary parameter file or a JSON configuration, and a
// byte-level vocabulary with the role tags as single tokens.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace apu3btest {

// Writes the vocabulary file `name` into `dir`.
void write_vocab(const std::string& dir, const std::string& name);
// A new folder with a binary parameter file of `chunk_num` graph halves and its vocabulary.
std::string bin_model_dir(const std::string& name, int chunk_num);
// The JSON configuration of a small model: two halves, cache lengths 16 and 32, one adapter "style".
nlohmann::json json_config();
// A new folder with `config` as its JSON configuration and the vocabulary it names.
std::string json_model_dir(const std::string& name, const nlohmann::json& config);

// The tests' own tokenizer handle on the vocabulary of the model folders.
std::vector<int> tokens_of(const std::string& text, bool add_bos);

// LoRA weights file bytes: header, section sizes, then the sections (each filled with its index).
std::string lora_file_bytes(uint32_t version, const std::vector<uint32_t>& sizes);

}  // namespace apu3btest
