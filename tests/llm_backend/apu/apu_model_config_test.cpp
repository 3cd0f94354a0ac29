// The model configuration: the binary parameter file (file choice, sizes, field order, geometry) and the
// JSON file (required and optional keys, types, list lengths, parallel-decode choice, the copy into the
// evaluation parameters, refused file names, geometry).
#include "llm_backend/apu/apu_model_config.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/json_nesting.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// Each call returns a fresh folder under the scratch directory (model0, model1, ...) from a static
// counter, so tests that write the same file names never read each other's files. The mkdir result
// is not checked.
std::string new_model_dir() {
  static int n = 0;
  std::string dir = nolktest::scratchDir() + "/model" + std::to_string(n++);
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Writes the bytes exactly, in binary mode. The ASSERT_NE only returns from this helper, so the
// calling test goes on after a failed open and fails later on the missing file.
void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Keeps only the error-priority lines, in the order they were logged. Tests compare this whole
// list, so one unexpected extra error line fails a case just as a missing one does.
Texts errors(const nolktest::LogCapture& log) {
  Texts out;
  for (const auto& l : log.lines())
    if (l.priority == ANDROID_LOG_ERROR) out.push_back(l.text);
  return out;
}

// Like errors(), but for debug lines. The loaders log each value they read at this level, so the
// list shows both the values and the order they were read in.
Texts debug_lines(const nolktest::LogCapture& log) {
  Texts out;
  for (const auto& l : log.lines())
    if (l.priority == ANDROID_LOG_DEBUG) out.push_back(l.text);
  return out;
}

// ---- binary parameter file ----

// The thirteen fields of a parameter file, in file order.
struct ParamFile {
  // The defaults form a parameter file that passes every geometry check, as
  // ReadsEveryFieldInFileOrder shows. Each refusal case changes one or two fields from here, so
  // the refusal comes from that change alone.
  int32_t n_vocab_size = 64, embedding_len = 64, max_cache_len = 16, n_head = 2, hidden_dim = 8, n_layer = 2,
          token_piece = 4, cache_data_size = 2;
  float output_scale = 0.5f, embedding_scalei = 1024.0f;
  int32_t mask_len = 40;
  float mtk_sdk_version = 3.5f;
  int32_t chunk_num = 1;

  // Lays out the 13 fields as 4-byte slots, field i at offset 4*i, so the file is 52 bytes. The
  // buffer is first made at least 52 bytes so every memcpy fits; resize then cuts it to `size` or
  // pads it with zeros. For example, bytes(43) keeps ten whole fields and three bytes of mask_len
  // (offsets 40..43), and bytes(64) adds 12 zero bytes.
  std::string bytes(size_t size = 52) const {
    std::string out(std::max<size_t>(size, 52), '\0');
    const void* fields[13] = {&n_vocab_size, &embedding_len, &max_cache_len, &n_head,       &hidden_dim,
                              &n_layer,      &token_piece,   &cache_data_size, &output_scale, &embedding_scalei,
                              &mask_len,     &mtk_sdk_version, &chunk_num};
    // Copies each value's own bytes in host byte order, so the reader is tested with the layout of
    // the machine the test runs on.
    for (int i = 0; i < 13; ++i) std::memcpy(&out[4 * i], fields[i], 4);
    out.resize(size);
    return out;
  }
};

// The "7b" variant has no file of its own, so the plain llama3b_model_param.bin is read. The
// embedding and vocabulary paths are fixed names joined to the folder. Floats are logged with
// seven decimals.
TEST(BinConfig, ReadsEveryFieldInFileOrder) {
  std::string dir = new_model_dir();
  ParamFile p;
  write_file(dir + "/llama3b_model_param.bin", p.bytes());
  nolktest::LogCapture log;
  qel::apu_model_config c;
  ASSERT_EQ(qel::load_model_config_by_bin(c, dir, "7b"), 0) << log.dump();
  EXPECT_EQ(c.n_vocab_size, 64);
  EXPECT_EQ(c.embedding_len, 64);
  EXPECT_EQ(c.max_cache_len, 16);
  EXPECT_EQ(c.n_head, 2);
  EXPECT_EQ(c.hidden_dim, 8);
  EXPECT_EQ(c.n_layer, 2);
  EXPECT_EQ(c.token_piece, 4);
  EXPECT_EQ(c.cache_data_size, 2);
  EXPECT_EQ(c.output_scale, 0.5f);
  EXPECT_EQ(c.embedding_scalei, 1024.0f);
  EXPECT_EQ(c.mask_len, 40);
  EXPECT_EQ(c.mtk_sdk_version, 3.5f);
  EXPECT_EQ(c.chunk_num, 1);
  EXPECT_EQ(c.embedding_path, dir + "/3b_embedding.bin");
  EXPECT_EQ(c.vocab_path, dir + "/llama3b_10w_vocab.bin");
  EXPECT_EQ(debug_lines(log),
            (Texts{"n_vocab_size = 64", "embedding_len = 64", "max_cache_len = 16", "n_head = 2", "hidden_dim = 8",
                   "n_layer = 2", "token_piece = 4", "cache_data_size = 2", "output_scale = 0.5000000",
                   "embedding_scalei = 1024.0000000", "mask_len = 40", "mtk_sdk_version = 3.5000000",
                   "chunk_num = 1"}));
  EXPECT_TRUE(errors(log).empty());
}

// Three files in one folder are told apart by n_vocab_size. Only the exact strings "512c" and
// "2048c" pick their files. Upper case, a trailing space and the empty variant all fall back to
// the plain file, which holds 96.
TEST(BinConfig, VariantChoosesTheFileExactly) {
  std::string dir = new_model_dir();
  const std::pair<const char*, int32_t> files[] = {
      {"/llama3b_512c_model_param.bin", 512}, {"/llama3b_2048c_model_param.bin", 2048}, {"/llama3b_model_param.bin", 96}};
  for (const auto& f : files) {
    ParamFile p;
    p.n_vocab_size = f.second;
    write_file(dir + f.first, p.bytes());
  }
  const std::pair<const char*, int32_t> cases[] = {{"512c", 512}, {"2048c", 2048}, {"512C", 96},
                                                   {"2048C", 96}, {"512c ", 96},   {"", 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    qel::apu_model_config config;
    ASSERT_EQ(qel::load_model_config_by_bin(config, dir, c.first), 0);
    EXPECT_EQ(config.n_vocab_size, c.second);
  }
}

// The sizes are placed around the field borders. mask_len ends at byte 44, so 43 bytes is refused.
// mtk_sdk_version (bytes 44..47) reads as 0.0 until all four of its bytes are present (46 still
// gives 0.0). chunk_num (bytes 48..51) stays at 2 until it is whole at 52 bytes. Bytes past 52 are
// ignored.
TEST(BinConfig, FileSizes) {
  struct Case {
    size_t size;
    int result;
    float sdk;
    int32_t chunk_num;
  };
  // A field cut short by the end of the file counts as absent.
  const Case cases[] = {{43, 1, 0.0f, 2}, {44, 0, 0.0f, 2}, {46, 0, 0.0f, 2}, {48, 0, 3.5f, 2},
                        {50, 0, 3.5f, 2}, {52, 0, 3.5f, 1}, {64, 0, 3.5f, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string dir = new_model_dir();
    write_file(dir + "/llama3b_model_param.bin", ParamFile().bytes(c.size));
    nolktest::LogCapture log;
    qel::apu_model_config config;
    // Every case uses a new folder, so a file written by an earlier size is never read.
    EXPECT_EQ(qel::load_model_config_by_bin(config, dir, ""), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errors(log), Texts{"param file may error."});
      continue;
    }
    EXPECT_EQ(config.mask_len, 40);
    EXPECT_EQ(config.mtk_sdk_version, c.sdk);
    EXPECT_EQ(config.chunk_num, c.chunk_num);
  }
}

// The folder holds no parameter file. The loader returns 1 and names in its error the full path it
// would have opened for the "512c" variant.
TEST(BinConfig, MissingFile) {
  std::string dir = new_model_dir();
  nolktest::LogCapture log;
  qel::apu_model_config config;
  EXPECT_EQ(qel::load_model_config_by_bin(config, dir, "512c"), 1);
  EXPECT_EQ(errors(log),
            Texts{"open tavrin_3b_model_param file failed, file name = " + dir + "/llama3b_512c_model_param.bin"});
}

// Each case returns 1 with the same generic error, so only the return code and that one line tell
// the cases apart. The two-field cases raise a second value so that only the check the case names
// fails. For example, the cache case raises mask_len so the mask check still passes.
TEST(BinConfig, GeometryIsChecked) {
  const std::pair<const char*, std::function<void(ParamFile&)>> cases[] = {
      {"no vocabulary", [](ParamFile& p) { p.n_vocab_size = 0; }},
      {"negative layers", [](ParamFile& p) { p.n_layer = -2; }},
      {"no heads", [](ParamFile& p) { p.n_head = 0; }},
      {"embedding not whole blocks of 32", [](ParamFile& p) { p.embedding_len = 48; }},
      {"three halves", [](ParamFile& p) { p.chunk_num = 3; }},
      {"layers do not split over the halves", [](ParamFile& p) { p.chunk_num = 2, p.n_layer = 3; }},
      {"mask shorter than one decode row", [](ParamFile& p) { p.mask_len = 33; }},
      {"cache larger than 2 GiB", [](ParamFile& p) { p.max_cache_len = 1 << 26, p.mask_len = 1 << 28; }},
      {"logits larger than 2 GiB", [](ParamFile& p) { p.n_vocab_size = 1 << 29; }},
  };
  // Each case starts from a default ParamFile in its own folder, so only that case's change is
  // different.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string dir = new_model_dir();
    ParamFile p;
    c.second(p);
    write_file(dir + "/llama3b_model_param.bin", p.bytes());
    nolktest::LogCapture log;
    qel::apu_model_config config;
    EXPECT_EQ(qel::load_model_config_by_bin(config, dir, ""), 1);
    EXPECT_EQ(errors(log), Texts{"param file may error."});
  }
  // The smallest mask that holds one decode row passes.
  std::string dir = new_model_dir();
  // With the other defaults unchanged, mask_len 33 is refused above and 34 is accepted. The
  // boundary lies between these two values.
  ParamFile p;
  p.mask_len = 34;
  write_file(dir + "/llama3b_model_param.bin", p.bytes());
  qel::apu_model_config config;
  EXPECT_EQ(qel::load_model_config_by_bin(config, dir, ""), 0);
}

// ---- JSON configuration ----

json model_json() {
  // The shared model block. Every list of graphs or weights holds two names to match chunk_num 2.
  // The two base_params entries are keyed by max_cache_len 16 and 32, and only the 16 entry has
  // parallel-decode graphs and pieces. "Tavrin_W8A8" is read as quant_index 4, which gives
  // data_type 3.
  return json{{"version", "tiny-1"},
              {"embedding_len", 64},
              {"n_head", 2},
              {"hidden_dim", 8},
              {"n_layer", 2},
              {"cache_data_size", 2},
              {"token_out_scale", 0.5},
              {"mtk_sdk_version", 3.5},
              {"embedding_scale_i", 1024.0},
              {"quant_precision", "Tavrin_W8A8"},
              {"embedding_bin", "emb.bin"},
              {"share_weights_bins", {"w0.bin", "w1.bin"}},
              {"base_params",
               {{{"max_cache_len", 16},
                 {"max_rope_len", 32},
                 {"mask_len", 40},
                 {"prompt_piece", 4},
                 {"decode_piece", 1},
                 {"pd_decode_piece", 3},
                 {"prompt_models", {"p0.dla", "p1.dla"}},
                 {"decode_models", {"d0.dla", "d1.dla"}},
                 {"pd_decode_models", {"pd0.dla", "pd1.dla"}}},
                {{"max_cache_len", 32},
                 {"max_rope_len", 64},
                 {"mask_len", 66},
                 {"prompt_piece", 8},
                 {"decode_piece", 1},
                 {"prompt_models", {"p0_32.dla", "p1_32.dla"}},
                 {"decode_models", {"d0_32.dla", "d1_32.dla"}}}}}};
}

// The full valid file. The llm block adds the keys only it has, and the draft copy changes
// version, n_layer and embedding_bin so that tests can tell whether draft values were read.
json config_json() {
  json llm = model_json();
  llm["n_vocab_size"] = 64;
  llm["vocab_bin"] = "vocab.bin";
  llm["chunk_num"] = 2;
  json draft = model_json();
  draft["version"] = "draft-1";
  draft["n_layer"] = 4;
  draft["embedding_bin"] = "draft_emb.bin";
  llm["draft_params"] = draft;
  // One LoRA entry whose lists each hold two names, matching chunk_num 2. Tests that set chunk_num
  // 1 erase it, because its lists would then be too long.
  llm["lora_params"] = {{{"lora_name", "style"},
                         {"intermediate_size", 6912},
                         {"hidden_size", 2560},
                         {"kv_cache_size", 512},
                         {"lora_rank", 32},
                         {"lora_input_len", 16},
                         {"target_modules", 14},
                         {"lora_input_size", 224},
                         {"prompt_models", {"lp0.dla", "lp1.dla"}},
                         {"decode_models", {"ld0.dla", "ld1.dla"}},
                         {"lora_weights_bins", {"lw0.bin", "lw1.bin"}}}};
  // The extra root section shows that keys outside "llm_model" are ignored.
  return json{{"llm_model", llm}, {"other_section", {{"ignored", true}}}};
}

// Writes `text` as the configuration of a new model folder; returns the folder.
std::string write_config(const std::string& text) {
  std::string dir = new_model_dir();
  write_file(dir + "/" + qel::kApuJsonConfigName, text);
  return dir;
}

// Parses from a real file path, so the file-reading step runs in every parse test.
qel::apu_json_config parse(const json& j) {
  return qel::MTKJsonConfigParser::parseModelConfig(write_config(j.dump()) + "/" + qel::kApuJsonConfigName);
}

// With no supported_parallel_decode key the list stays empty. base_params_map is keyed by each
// entry's max_cache_len, so at(16) and at(32) find the two entries of model_json.
TEST(JsonConfig, ParsesEveryKey) {
  nolktest::LogCapture log;
  qel::apu_json_config c = parse(config_json());
  ASSERT_TRUE(c.success) << log.dump();
  EXPECT_TRUE(errors(log).empty()) << log.dump();
  EXPECT_EQ(c.n_vocab_size, 64);
  EXPECT_EQ(c.vocab_bin, "vocab.bin");
  EXPECT_EQ(c.chunk_num, 2);
  EXPECT_TRUE(c.supported_parallel_decode.empty());
  const qel::apu_model_params& m = c.main_params;
  EXPECT_EQ(m.version, "tiny-1");
  EXPECT_EQ(m.embedding_len, 64);
  EXPECT_EQ(m.cache_data_size, 2);
  EXPECT_EQ(m.token_out_scale, 0.5f);
  EXPECT_EQ(m.mtk_sdk_version, 3.5f);
  EXPECT_EQ(m.embedding_scale_i, 1024.0f);
  EXPECT_EQ(m.quant_index, 4);
  EXPECT_EQ(m.share_weights_bins, (Texts{"w0.bin", "w1.bin"}));
  ASSERT_EQ(m.base_params_map.size(), 2u);
  const qel::apu_base_params& b = m.base_params_map.at(16);
  EXPECT_EQ(b.max_rope_len, 32);
  EXPECT_EQ(b.pd_decode_piece, 3);
  EXPECT_EQ(b.pd_decode_models, (Texts{"pd0.dla", "pd1.dla"}));
  EXPECT_TRUE(m.base_params_map.at(32).pd_decode_models.empty());
  // Draft parameters are read only for a "speculative" entry.
  EXPECT_TRUE(c.draft_params.version.empty());
  ASSERT_EQ(c.lora_params_map.count("style"), 1u);
  const qel::apu_lora_params& l = c.lora_params_map.at("style");
  EXPECT_EQ(l.target_modules, 14);
  EXPECT_EQ(l.lora_input_size, 224);
  EXPECT_EQ(l.lora_weights_bins, (Texts{"lw0.bin", "lw1.bin"}));
}

// `usable` is the expected success flag. `errors` is the exact list of error lines. `check`
// inspects the parse result even when parsing failed. Together the cases show the reading order:
// version, then ..., n_layer, then token_out_scale, then ..., embedding_bin. A failure on a
// top-level llm key or a LoRA entry makes the whole parse fail. A failure inside the model
// parameters only stops the rest of their reading.
TEST(JsonConfig, KeysTypesAndListLengths) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;  // applied to "llm_model"
    bool usable;
    Texts errors;
    std::function<void(const qel::apu_json_config&)> check;
  };
  // The prefix of the list-length messages.
  const std::string m = "MTKJsonConfigParser::parseModelConfig() ";
  auto none = [](const qel::apu_json_config&) {};
  // Types are checked strictly: 2.0 is refused where an integer is expected, and 1 is refused
  // where a float is expected. The exception is mtk_sdk_version, which is skipped without an error
  // and left at 0.0.
  const Case cases[] = {
      {"missing n_vocab_size", [](json& j) { j.erase("n_vocab_size"); }, false,
       {"Failed to parse config: n_vocab_size"}, none},
      {"n_vocab_size beyond 32 bits", [](json& j) { j["n_vocab_size"] = int64_t{1} << 40; }, false,
       {"Failed to parse config: n_vocab_size"}, none},
      {"vocab_bin not a string", [](json& j) { j["vocab_bin"] = 5; }, false, {"Failed to parse config: vocab_bin"}, none},
      {"chunk_num written as a float", [](json& j) { j["chunk_num"] = 2.0; }, false,
       {"Failed to parse config: chunk_num"}, none},
      // Inside the model parameters a failure ends their reading but the configuration stays usable.
      {"token_out_scale written as an integer", [](json& j) { j["token_out_scale"] = 1; }, true,
       {"Failed to parse config: token_out_scale"},
       [](const qel::apu_json_config& c) {
         EXPECT_EQ(c.main_params.n_layer, 2);
         EXPECT_TRUE(c.main_params.embedding_bin.empty());
         EXPECT_TRUE(c.main_params.base_params_map.empty());
       }},
      {"missing version", [](json& j) { j.erase("version"); }, true, {"Failed to parse config: version"},
       [](const qel::apu_json_config& c) { EXPECT_EQ(c.main_params.embedding_len, 0); }},
      {"mtk_sdk_version written as an integer is skipped", [](json& j) { j["mtk_sdk_version"] = 3; }, true, {},
       [](const qel::apu_json_config& c) {
         EXPECT_EQ(c.main_params.mtk_sdk_version, 0.0f);
         EXPECT_EQ(c.main_params.base_params_map.size(), 2u);
       }},
      {"embedding_scale_i missing", [](json& j) { j.erase("embedding_scale_i"); }, true,
       {"Failed to parse config: embedding_scale_i"}, none},
      {"unknown quant_precision", [](json& j) { j["quant_precision"] = "Tavrin_W2"; }, true, {},
       [](const qel::apu_json_config& c) { EXPECT_EQ(c.main_params.quant_index, 5); }},
      {"quant_precision not a string", [](json& j) { j["quant_precision"] = 4; }, true, {},
       [](const qel::apu_json_config& c) { EXPECT_EQ(c.main_params.quant_index, 5); }},
      {"share_weights_bins too short", [](json& j) { j["share_weights_bins"] = {"w0.bin"}; }, true,
       {m + "share_weights_bins num is 1, but need 2"},
       [](const qel::apu_json_config& c) {
         EXPECT_TRUE(c.main_params.share_weights_bins.empty());
         EXPECT_TRUE(c.main_params.base_params_map.empty());
       }},
      {"share_weights_bins holding a number", [](json& j) { j["share_weights_bins"] = {"w0.bin", 1}; }, true,
       {"Failed to parse config: share_weights_bins"}, none},
      {"base_params not an array", [](json& j) { j["base_params"] = json::object(); }, true,
       {"Failed to parse config: base_params"}, none},
      {"base entry without decode_piece", [](json& j) { j["base_params"][1].erase("decode_piece"); }, true,
       {"Failed to parse config: decode_piece"},
       [](const qel::apu_json_config& c) {
         EXPECT_EQ(c.main_params.base_params_map.size(), 1u);  // the first entry was kept
       }},
      {"base prompt_models too long", [](json& j) { j["base_params"][0]["prompt_models"].push_back("p2.dla"); }, true,
       {m + "cache_len 16 prompt_models num is 3, but need 2"}, none},
      {"base decode_models too short", [](json& j) { j["base_params"][1]["decode_models"] = {"d.dla"}; }, true,
       {m + "cache_len 32 decode_models num is 1, but need 2"}, none},
      {"base pd_decode_models too short", [](json& j) { j["base_params"][0]["pd_decode_models"] = {"pd.dla"}; },
       true, {m + "cache_len 16 pd_decode_models num is 1, but need 2"}, none},
      {"overture read as a pair",
       [](json& j) {
         j["base_params"][0]["overture_bin"] = "ov.bin";
         j["base_params"][0]["overture_token_num"] = 6;
         j["base_params"][1]["overture_bin"] = "lonely.bin";
       },
       true, {},
       [](const qel::apu_json_config& c) {
         EXPECT_EQ(c.main_params.base_params_map.at(16).overture_bin, "ov.bin");
         EXPECT_EQ(c.main_params.base_params_map.at(16).overture_token_num, 6);
         EXPECT_TRUE(c.main_params.base_params_map.at(32).overture_bin.empty());
       }},
      {"parallel types", [](json& j) { j["supported_parallel_decode"] = {"lookahead", "medusa", 7, "speculative"}; },
       true, {},
       [](const qel::apu_json_config& c) {
         EXPECT_EQ(c.supported_parallel_decode, (std::vector<int32_t>{1, 3}));
         EXPECT_EQ(c.draft_params.version, "draft-1");
         EXPECT_EQ(c.draft_params.n_layer, 4);
       }},
      {"speculative without draft_params",
       [](json& j) {
         j["supported_parallel_decode"] = {"speculative"};
         j.erase("draft_params");
       },
       true, {"Failed to parse config: version"}, none},
      {"lora entry without lora_rank", [](json& j) { j["lora_params"][0].erase("lora_rank"); }, false,
       {"Failed to parse config: lora_rank"}, none},
      {"lora prompt_models too short", [](json& j) { j["lora_params"][0]["prompt_models"] = {"lp.dla"}; }, false,
       {m + "lora_name style prompt_models num is 1, but need 2"}, none},
      {"lora lora_weights_bins too long", [](json& j) { j["lora_params"][0]["lora_weights_bins"].push_back("x"); },
       false, {m + "lora_name style lora_weights_bins num is 3, but need 2"}, none},
  };
  // Each case changes only the "llm_model" block of a fresh config_json().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = config_json();
    c.change(j["llm_model"]);
    nolktest::LogCapture log;
    qel::apu_json_config parsed = parse(j);
    EXPECT_EQ(parsed.success, c.usable);
    EXPECT_EQ(errors(log), c.errors);
    c.check(parsed);
  }
}

// Files that are not JSON, including the empty file, log the parse-failed line. Valid JSON without
// an "llm_model" object, including a root array, logs the llm_model key instead.
TEST(JsonConfig, UnreadableFiles) {
  const std::string m = "MTKJsonConfigParser::parseModelConfig() ";
  struct Case {
    const char* name;
    std::string text;
    Texts errors;
  };
  const Case cases[] = {
      {"syntax error", "{\"llm_model\": {", {m + "json file parse failed!"}},
      {"empty file", "", {m + "json file parse failed!"}},
      {"no llm_model", "{\"model\": {}}", {"Failed to parse config: llm_model"}},
      {"llm_model not an object", "{\"llm_model\": [1, 2]}", {"Failed to parse config: llm_model"}},
      {"root not an object", "[{\"llm_model\": {}}]", {"Failed to parse config: llm_model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = write_config(c.text);
    nolktest::LogCapture log;
    EXPECT_FALSE(qel::MTKJsonConfigParser::parseModelConfig(dir + "/" + qel::kApuJsonConfigName).success);
    EXPECT_EQ(errors(log), c.errors);
  }
  // A folder with no configuration file: load_model_config_by_json returns 1 and logs two lines,
  // the parser's open failure and then its own parseConfig failure.
  std::string dir = new_model_dir();
  nolktest::LogCapture log;
  qel::apu_model_setup setup;
  EXPECT_EQ(qel::load_model_config_by_json(setup, dir, qel::kApuJsonConfigName, 16, 0), 1);
  EXPECT_EQ(errors(log), (Texts{m + "config file " + dir + "/tavrin_mtk_llm_config.json open failed!",
                                "load_model_config_by_json parseConfig failed!"}));
}

// A file nested deeper than the reader follows is refused whole, with the parse line, even when the deep
// value sits under a key the reader ignores; up to the limit it is read.
TEST(JsonConfig, NestingDeeperThanTheLimitIsRefused) {
  // Each NestingCase gives a nesting depth and whether the parse should succeed. A refused file
  // logs only the parse line, so the depth check happens before any key is read.
  for (const nolktest::NestingCase& c : nolktest::kNestingCases) {
    SCOPED_TRACE(c.levels);
    const std::string text = nolktest::withNesting(config_json().dump(), c.levels);
    nolktest::LogCapture log;
    EXPECT_EQ(qel::MTKJsonConfigParser::parseModelConfig(write_config(text) + "/" + qel::kApuJsonConfigName).success,
              c.read)
        << log.dump();
    EXPECT_EQ(errors(log), c.read ? Texts{} : Texts{"MTKJsonConfigParser::parseModelConfig() json file parse failed!"});
  }
}

// Writes the JSON to a new folder and returns its path through `dir`, so tests can build the
// expected absolute paths. `n_ctx` picks the base_params entry whose max_cache_len matches it, and
// `option` is the parallel decode type asked for.
int load(const json& j, int32_t n_ctx, int32_t option, qel::apu_model_setup* setup, std::string* dir) {
  *dir = write_config(j.dump());
  return qel::load_model_config_by_json(*setup, *dir, qel::kApuJsonConfigName, n_ctx, option);
}

// The main evaluation parameters come from the model keys plus the n_ctx 16 entry. prompt_piece
// becomes token_piece, and every file name is joined to the model folder. Of each list, only the
// first path is logged at debug level, and the debug lines keep the order shown below.
TEST(JsonConfig, FillsContextAndEvaluationParameters) {
  nolktest::LogCapture log;
  qel::apu_model_setup s;
  std::string dir;
  ASSERT_EQ(load(config_json(), 16, 0, &s, &dir), 0) << log.dump();
  EXPECT_EQ(s.config.n_vocab_size, 64);
  EXPECT_EQ(s.config.chunk_num, 2);
  EXPECT_EQ(s.config.mtk_sdk_version, 3.5f);
  EXPECT_EQ(s.config.parallel_decode_type, 0);
  EXPECT_EQ(s.config.vocab_path, dir + "/vocab.bin");
  EXPECT_FALSE(s.config.overture);
  const qel::apu_eval_params& e = s.main_params;
  EXPECT_EQ(e.embedding_len, 64);
  EXPECT_EQ(e.n_head, 2);
  EXPECT_EQ(e.hidden_dim, 8);
  EXPECT_EQ(e.n_layer, 2);
  EXPECT_EQ(e.cache_data_size, 2);
  EXPECT_EQ(e.output_scale, 0.5f);
  EXPECT_EQ(e.embedding_scalei, 1024.0f);
  EXPECT_EQ(e.max_cache_len, 16);
  EXPECT_EQ(e.max_rope_len, 32);
  EXPECT_EQ(e.mask_len, 40);
  EXPECT_EQ(e.token_piece, 4);
  EXPECT_EQ(e.decode_piece, 1);
  EXPECT_EQ(e.data_type, 3);  // "Tavrin_W8A8"
  EXPECT_EQ(e.data_type_size, 1);
  EXPECT_EQ(e.embedding_bin, dir + "/emb.bin");
  EXPECT_EQ(e.prompt_models[0], dir + "/p0.dla");
  EXPECT_EQ(e.prompt_models[1], dir + "/p1.dla");
  EXPECT_EQ(e.decode_models[0], dir + "/d0.dla");
  EXPECT_EQ(e.decode_models[1], dir + "/d1.dla");
  EXPECT_EQ(e.share_weights_bins[0], dir + "/w0.bin");
  EXPECT_EQ(e.share_weights_bins[1], dir + "/w1.bin");
  EXPECT_TRUE(e.overture_bin.empty());
  EXPECT_EQ(e.pos, 0);
  // The draft record keeps its defaults without speculative decoding.
  EXPECT_EQ(s.draft_params.embedding_len, 4096);
  EXPECT_EQ(debug_lines(log),
            (Texts{"llm model version = tiny-1", "n_vocab_size = 64", "vocab_bin = vocab.bin", "chunk_num = 2",
                   "mtk_sdk_version = 3.5000000", "parallel_decode_type = 0",
                   "parse base eval params ------------------", "embedding_len = 64", "max_cache_len = 16",
                   "max_rope_len = 32", "n_head = 2", "hidden_dim = 8", "n_layer = 2", "cache_data_size = 2",
                   "output_scale = 0.5000000", "embedding_scalei = 1024.0000000", "mask_len = 40", "token_piece = 4",
                   "decode_piece = 1", "data_type = 3", "data_type_size = 1", "embedding_bin = " + dir + "/emb.bin",
                   "prompt_models path = " + dir + "/p0.dla", "decode_models path = " + dir + "/d0.dla",
                   "share_weights_bins path = " + dir + "/w0.bin"}));
  EXPECT_TRUE(errors(log).empty());
}

// The type is the option only when the option's name is in the supported list: "lookahead" is 1
// and "speculative" is 3. Otherwise it is 0. For example, {"lookahead"} with option 3 gives type 0
// with decode_piece 1 and d0.dla. Option 1 gives type 1, with decode_piece taken from
// pd_decode_piece (3) and the graphs from pd_decode_models.
TEST(JsonConfig, ParallelDecodeTypeFollowsTheSupportedList) {
  struct Case {
    std::vector<std::string> supported;
    int32_t option, type, decode_piece;
    const char* decode_graph;
  };
  const Case cases[] = {
      {{"lookahead"}, 3, 0, 1, "/d0.dla"},   {{"lookahead"}, 1, 1, 3, "/pd0.dla"},
      {{"speculative"}, 3, 3, 3, "/pd0.dla"}, {{"speculative"}, 0, 0, 1, "/d0.dla"},
      {{}, 1, 0, 1, "/d0.dla"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << c.option << ", " << c.supported.size() << " supported");
    json j = config_json();
    j["llm_model"]["supported_parallel_decode"] = c.supported;
    nolktest::LogCapture log;
    qel::apu_model_setup s;
    std::string dir;
    ASSERT_EQ(load(j, 16, c.option, &s, &dir), 0) << log.dump();
    EXPECT_EQ(s.config.parallel_decode_type, c.type);
    EXPECT_EQ(s.main_params.decode_piece, c.decode_piece);
    EXPECT_EQ(s.main_params.decode_models[0], dir + c.decode_graph);
    // Only type 3 reads the draft block. Without it the draft n_layer keeps its default of 32.
    bool draft = c.type == 3;
    EXPECT_EQ(log.count("parse draft params ------------------"), draft ? 1 : 0);
    // The draft model always decodes one token per step with its plain decode graphs.
    EXPECT_EQ(s.draft_params.n_layer, draft ? 4 : 32);
    if (draft) {
      EXPECT_EQ(s.draft_params.decode_piece, 1);
      EXPECT_EQ(s.draft_params.decode_models[1], dir + "/d1.dla");
      EXPECT_EQ(s.draft_params.embedding_bin, dir + "/draft_emb.bin");
    }
  }
}

// The pairs are (data_type, data_type_size). The names ending in A8 give 3 and 1, those ending in
// A16 give 2 and 2, and FP, W4 and W8 give 1 and 2. The match is case-sensitive, so "tavrin_w8a8"
// falls to 2 and 2.
TEST(JsonConfig, QuantisationGivesTheDataType) {
  const std::pair<const char*, std::pair<int32_t, int32_t>> cases[] = {
      {"Tavrin_FP", {1, 2}},    {"Tavrin_W4", {1, 2}},    {"Tavrin_W8", {1, 2}},    {"Tavrin_W4A8", {3, 1}},
      {"Tavrin_W8A8", {3, 1}},  {"Tavrin_W4A16", {2, 2}}, {"Tavrin_W8A16", {2, 2}}, {"Tavrin_W16A16", {2, 2}},
      {"tavrin_w8a8", {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    json j = config_json();
    j["llm_model"]["quant_precision"] = c.first;
    qel::apu_model_setup s;
    std::string dir;
    ASSERT_EQ(load(j, 16, 0, &s, &dir), 0);
    EXPECT_EQ(s.main_params.data_type, c.second.first);
    EXPECT_EQ(s.main_params.data_type_size, c.second.second);
  }
}

// `dir` is reused across the blocks. Each load writes a new folder and sets `dir` to it.
TEST(JsonConfig, CacheLengthChunksAndOverture) {
  std::string dir;
  {
    SCOPED_TRACE("no entry for n_ctx");
    nolktest::LogCapture log;
    qel::apu_model_setup s;
    // 512 matches no entry's max_cache_len, so loading fails even though the parse succeeded.
    EXPECT_EQ(load(config_json(), 512, 0, &s, &dir), 1);
    EXPECT_EQ(errors(log), Texts{"load_model_config_by_json base_params_map don't find n_ctx 512"});
  }
  {
    SCOPED_TRACE("the other entry");
    qel::apu_model_setup s;
    // n_ctx 32 picks the second entry: its prompt_piece of 8 becomes token_piece, and its graph
    // names are used.
    ASSERT_EQ(load(config_json(), 32, 0, &s, &dir), 0);
    EXPECT_EQ(s.main_params.token_piece, 8);
    EXPECT_EQ(s.main_params.prompt_models[1], dir + "/p1_32.dla");
  }
  {
    SCOPED_TRACE("one half");
    json j = config_json();
    json& m = j["llm_model"];
    // With chunk_num 1, every list holds one name and the second slots of the arrays stay empty.
    // lora_params is erased because its two-name lists would fail the length check.
    m["chunk_num"] = 1;
    m["share_weights_bins"] = {"w.bin"};
    m["base_params"] = {{{"max_cache_len", 16}, {"max_rope_len", 32}, {"mask_len", 40}, {"prompt_piece", 4},
                         {"decode_piece", 1}, {"prompt_models", {"p.dla"}}, {"decode_models", {"d.dla"}}}};
    m.erase("lora_params");
    qel::apu_model_setup s;
    ASSERT_EQ(load(j, 16, 0, &s, &dir), 0);
    EXPECT_EQ(s.main_params.prompt_models[0], dir + "/p.dla");
    EXPECT_EQ(s.main_params.share_weights_bins[0], dir + "/w.bin");
    EXPECT_TRUE(s.main_params.prompt_models[1].empty());
    EXPECT_TRUE(s.main_params.decode_models[1].empty());
    EXPECT_TRUE(s.main_params.share_weights_bins[1].empty());
  }
  {
    SCOPED_TRACE("three halves");
    json j = config_json();
    json& m = j["llm_model"];
    // The lists match chunk_num 3, so the parse itself succeeds. The JSON loader then refuses
    // three halves with its own message, unlike the binary file's generic one.
    m["chunk_num"] = 3;
    m["n_layer"] = 3;
    m["share_weights_bins"] = {"a", "b", "c"};
    m["base_params"] = {{{"max_cache_len", 16}, {"max_rope_len", 32}, {"mask_len", 40}, {"prompt_piece", 4},
                         {"decode_piece", 1}, {"prompt_models", {"a", "b", "c"}}, {"decode_models", {"a", "b", "c"}}}};
    m.erase("lora_params");
    nolktest::LogCapture log;
    qel::apu_model_setup s;
    EXPECT_EQ(load(j, 16, 0, &s, &dir), 1);
    EXPECT_EQ(errors(log), Texts{"load_model_config_by_json parse base don't support chunk_num 3"});
  }
  {
    SCOPED_TRACE("overture");
    json j = config_json();
    // An overture needs both the bin and the token count. With both present, config.overture is
    // set and the path is joined to the folder.
    j["llm_model"]["base_params"][0]["overture_bin"] = "ov.bin";
    j["llm_model"]["base_params"][0]["overture_token_num"] = 6;
    qel::apu_model_setup s;
    ASSERT_EQ(load(j, 16, 0, &s, &dir), 0);
    EXPECT_TRUE(s.config.overture);
    EXPECT_EQ(s.main_params.overture_bin, dir + "/ov.bin");
    EXPECT_EQ(s.main_params.overture_token_num, 6);
  }
  {
    // A parallel decode type with an entry that names no parallel decode graphs fails, never reads past.
    SCOPED_TRACE("lookahead without pd_decode_models");
    json j = config_json();
    // Option 1 with n_ctx 32 selects lookahead on the entry that has no pd_decode_models, so
    // loading fails and names that key.
    j["llm_model"]["supported_parallel_decode"] = {"lookahead"};
    nolktest::LogCapture log;
    qel::apu_model_setup s;
    EXPECT_EQ(load(j, 32, 1, &s, &dir), 1);
    EXPECT_EQ(errors(log), Texts{"Failed to parse config: pd_decode_models"});
  }
  {
    // The reading stopped at "token_out_scale": usable, but no entry for any cache length.
    SCOPED_TRACE("token_out_scale written as an integer");
    json j = config_json();
    j["llm_model"]["token_out_scale"] = 1;
    nolktest::LogCapture log;
    qel::apu_model_setup s;
    // The parse stopped at token_out_scale and left base_params_map empty, so every n_ctx misses.
    // Two errors follow: the parse error, then the missing entry.
    EXPECT_EQ(load(j, 16, 0, &s, &dir), 1);
    EXPECT_EQ(errors(log), (Texts{"Failed to parse config: token_out_scale",
                                  "load_model_config_by_json base_params_map don't find n_ctx 16"}));
  }
}

TEST(JsonConfig, FileNamesStayInsideTheModelDirectory) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* key;  // null: accepted
  };
  // Refused names are absolute paths, any ".." part, the empty name, "." and a trailing slash. A
  // plain subfolder and dots inside a name are accepted. Each refusal logs one line naming the key
  // that held the name.
  const Case cases[] = {
      {"absolute vocabulary", [](json& j) { j["vocab_bin"] = "/etc/passwd"; }, "vocab_bin"},
      {"parent embedding", [](json& j) { j["embedding_bin"] = "../emb.bin"; }, "embedding_bin"},
      {"parent inside a prompt graph", [](json& j) { j["base_params"][0]["prompt_models"][1] = "sub/../../p.dla"; },
       "prompt_models"},
      {"parent decode graph", [](json& j) { j["base_params"][0]["decode_models"][0] = ".."; }, "decode_models"},
      {"absolute shared weights", [](json& j) { j["share_weights_bins"][1] = "/w1.bin"; }, "share_weights_bins"},
      {"parent overture",
       [](json& j) {
         j["base_params"][0]["overture_bin"] = "x/..";
         j["base_params"][0]["overture_token_num"] = 2;
       },
       "overture_bin"},
      {"empty embedding name", [](json& j) { j["embedding_bin"] = ""; }, "embedding_bin"},
      // Names of the model directory itself (found by fuzzing): the graph loader read the folder as a file.
      {"current directory as a graph", [](json& j) { j["base_params"][0]["prompt_models"][0] = "."; },
       "prompt_models"},
      {"folder as weights", [](json& j) { j["share_weights_bins"][0] = "sub/"; }, "share_weights_bins"},
      {"plain subfolder", [](json& j) { j["embedding_bin"] = "sub/emb.bin"; }, nullptr},
      {"dots inside a name", [](json& j) { j["embedding_bin"] = "..emb..bin"; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = config_json();
    c.change(j["llm_model"]);
    nolktest::LogCapture log;
    qel::apu_model_setup s;
    std::string dir;
    // A null key means the file loads and no error line is logged.
    EXPECT_EQ(load(j, 16, 0, &s, &dir), c.key ? 1 : 0);
    EXPECT_EQ(errors(log), c.key ? Texts{std::string("Failed to parse config: ") + c.key} : Texts{});
  }
}

TEST(JsonConfig, GeometryIsChecked) {
  // The first member is the key named in the expected error. It is not always the key that was
  // changed: hidden_dim 1<<26 is reported under max_cache_len. prompt_piece and n_head each appear
  // twice, so their traces repeat. Among the changes, 40 is not a multiple of 32, 3 layers do not
  // split over 2 halves, and mask_len 16 is too short for the 16 entry.
  const std::pair<const char*, std::function<void(json&)>> cases[] = {
      {"embedding_len", [](json& j) { j["embedding_len"] = 40; }},
      {"n_head", [](json& j) { j["n_head"] = 0; }},
      {"n_layer", [](json& j) { j["n_layer"] = 3; }},
      {"mask_len", [](json& j) { j["base_params"][0]["mask_len"] = 16; }},
      {"prompt_piece", [](json& j) { j["base_params"][0]["prompt_piece"] = -4; }},
      {"max_cache_len", [](json& j) { j["hidden_dim"] = 1 << 26; }},
      {"n_vocab_size", [](json& j) { j["n_vocab_size"] = 0; }},
      // Found by fuzzing: products that overflowed 64 bits, and dimensions no embedding holds.
      {"prompt_piece", [](json& j) { j["base_params"][0]["prompt_piece"] = INT32_MAX; }},
      {"hidden_dim", [](json& j) { j["hidden_dim"] = 1 << 20; }},
      {"n_head", [](json& j) { j["n_head"] = 128; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    json j = config_json();
    c.second(j["llm_model"]);
    nolktest::LogCapture log;
    qel::apu_model_setup s;
    std::string dir;
    EXPECT_EQ(load(j, 16, 0, &s, &dir), 1);
    EXPECT_EQ(errors(log), Texts{std::string("Failed to parse config: ") + c.first});
  }
}

// The caches of all layers together are capped: a layer count that passes every other check but would
// allocate gigabytes is refused with the size it asked for.
TEST(JsonConfig, TotalCacheBytesAreCapped) {
  // 1<<30 layers (1073741824) still split evenly over chunk_num 2, so only the cache total can
  // refuse them. rfind(prefix, 0) == 0 checks that the first error starts with the layer count.
  // The second error line then names n_layer.
  json j = config_json();
  j["llm_model"]["n_layer"] = 1 << 30;
  nolktest::LogCapture log;
  qel::apu_model_setup s;
  std::string dir;
  EXPECT_EQ(load(j, 16, 0, &s, &dir), 1);
  ASSERT_EQ(errors(log).size(), 2u);
  EXPECT_EQ(errors(log)[0].rfind("the key and value caches of 1073741824 layers need ", 0), 0u) << errors(log)[0];
  EXPECT_EQ(errors(log)[1], "Failed to parse config: n_layer");
}

}  // namespace
