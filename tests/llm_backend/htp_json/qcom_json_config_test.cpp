// The configuration reader over a table of files: each case edits a whole configuration and names the
// one error line it must produce, or the record it must give.
#include "llm_backend/htp/qcom_json_config.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/json_nesting.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_json_config_writer.h"

namespace qel {
namespace {

using nlohmann::json;

// Every field is set and all three lists are non-empty, so each table case can break or edit one
// part of a document that is otherwise valid.
npufixture::QcomJsonConfig whole_config() {
  npufixture::QcomJsonConfig cfg;
  cfg.config_name = "tavrin-3b";
  cfg.root_dir = "/ignored/root";
  cfg.tokenizer_path = "vocab.bin";
  cfg.embedding_bin = "embedding.bin";
  cfg.added_tokens = std::vector<std::string>{"[|Human|]", "[|AI|]"};
  cfg.params = std::vector<std::string>{"tlm_2_of_3", "tlm_kv_2_of_3"};
  cfg.ctx_bins = std::vector<std::string>{"part_2.bin"};
  return cfg;
}

// Error lines the reader wrote.
std::vector<std::string> errors(const nolktest::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.priority == ANDROID_LOG_ERROR && line.tag == "_Q_llm_util-") out.push_back(line.text);
  return out;
}

// The configuration is written into a fixture folder and read back from disk. The optional trailer
// text goes to the writer with the document; the damaged-file cases use it to add content after
// the document.
qcom_model_config parse(const json& config, const std::string& trailer = "") {
  std::string dir = npufixture::fixture_dir("qcom_json");
  return QCOMJsonConfigParser::parseModelConfig(npufixture::write_qcom_json_config(dir, config, trailer));
}

TEST(QcomJsonConfig, WholeFileFillsTheRecord) {
  nolktest::LogCapture log;
  qcom_model_config c = parse(npufixture::qcom_json(whole_config()));
  ASSERT_TRUE(c.success) << log.dump();
  EXPECT_EQ(c.config_name, "tavrin-3b");
  // root_dir is returned exactly as written.
  EXPECT_EQ(c.root_dir, "/ignored/root");
  EXPECT_EQ(c.tokenizer_path, "vocab.bin");
  EXPECT_EQ(c.embedding_bin, "embedding.bin");
  EXPECT_EQ(c.added_tokens, (std::vector<std::string>{"[|Human|]", "[|AI|]"}));
  // The params array is joined in file order with ", " into one string.
  EXPECT_EQ(c.param_files, "tlm_2_of_3, tlm_kv_2_of_3");
  EXPECT_EQ(c.bin_files, "part_2.bin");
  EXPECT_TRUE(errors(log).empty()) << log.dump();
}

// The configuration written for a fixture model names its files the way the model context expects.
TEST(QcomJsonConfig, FixtureModelConfiguration) {
  npufixture::HtpModelConfig model;
  std::string dir = npufixture::fixture_dir("qcom_json_model");
  npufixture::HtpModelFiles files = npufixture::write_htp_model(dir, model);
  nolktest::LogCapture log;
  qcom_model_config c = QCOMJsonConfigParser::parseModelConfig(
      npufixture::write_qcom_json_config(dir, npufixture::qcom_json(npufixture::qcom_json_config_for(files))));
  ASSERT_TRUE(c.success) << log.dump();
  // The fixture model has two parts, and each part contributes a plain param and a kv param, in
  // part order.
  EXPECT_EQ(c.param_files, "tlm_2_of_3, tlm_kv_2_of_3, tlm_3_of_3, tlm_kv_3_of_3");
  EXPECT_EQ(c.bin_files, "part_2.bin, part_3.bin");
  EXPECT_EQ(c.embedding_bin, "embedding.bin");
  EXPECT_TRUE(c.added_tokens.empty());
}

// Each list case pairs one edit to the whole configuration with the three list results it must
// give.
struct ListCase {
  const char* name;
  std::function<void(json&)> edit;
  std::vector<std::string> added_tokens;
  std::string param_files, bin_files;
};

// A list that is missing, null or an empty array gives an empty result and still succeeds. Present
// lists keep their file order.
TEST(QcomJsonConfig, OptionalListsAndJoins) {
  const ListCase cases[] = {
      {"all three missing",
       [](json& j) {
         j["dialog"]["tokenizer"].erase("added_tokens");
         j["dialog"]["engine"]["model"].erase("params");
         j["dialog"]["engine"]["model"]["binary"].erase("ctx-bins");
       },
       {}, "", ""},
      {"all three null",
       [](json& j) {
         j["dialog"]["tokenizer"]["added_tokens"] = nullptr;
         j["dialog"]["engine"]["model"]["params"] = nullptr;
         j["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = nullptr;
       },
       {}, "", ""},
      {"empty arrays",
       [](json& j) {
         j["dialog"]["tokenizer"]["added_tokens"] = json::array();
         j["dialog"]["engine"]["model"]["params"] = json::array();
         j["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = json::array();
       },
       {}, "", ""},
      {"longer lists keep file order",
       [](json& j) {
         j["dialog"]["tokenizer"]["added_tokens"] = {"<c>", "<a>", "<b>"};
         j["dialog"]["engine"]["model"]["params"] = {"p3", "p1", "p2"};
         j["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = {"b2.bin", "b1.bin", "sub/b0.bin"};
       },
       {"<c>", "<a>", "<b>"}, "p3, p1, p2", "b2.bin, b1.bin, sub/b0.bin"},
      {"unknown keys ignored",
       [](json& j) {
         j["extra"] = 1;
         j["dialog"]["engine"]["backend"] = {{"type", "QnnHtp"}};
       },
       {"[|Human|]", "[|AI|]"}, "tlm_2_of_3, tlm_kv_2_of_3", "part_2.bin"},
  };
  // Each case starts again from the whole configuration, so its edit is the only difference from a
  // valid file.
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    json j = npufixture::qcom_json(whole_config());
    c.edit(j);
    nolktest::LogCapture log;
    qcom_model_config r = parse(j);
    ASSERT_TRUE(r.success) << log.dump();
    EXPECT_EQ(r.added_tokens, c.added_tokens);
    EXPECT_EQ(r.param_files, c.param_files);
    EXPECT_EQ(r.bin_files, c.bin_files);
  }
}

struct BadCase {
  const char* name;
  std::function<void(json&)> edit;
  std::string error;
};

// These are shorthands for the nested objects. Because non-const operator[] on a json object
// inserts a missing key as null, an edit through them applies in place.
json& dialog(json& j) { return j["dialog"]; }
json& tokenizer(json& j) { return j["dialog"]["tokenizer"]; }
json& engine(json& j) { return j["dialog"]["engine"]; }
json& model(json& j) { return j["dialog"]["engine"]["model"]; }
json& binary(json& j) { return j["dialog"]["engine"]["model"]["binary"]; }

TEST(QcomJsonConfig, MissingOrMistypedKeysAreNamed) {
  // Each case breaks one required key, or an element of a list, and must fail with exactly one
  // line naming that key, including the element index for lists.
  const BadCase cases[] = {
      {"config_name missing", [](json& j) { j.erase("config_name"); }, "Failed to parse config: config_name"},
      {"config_name a number", [](json& j) { j["config_name"] = 3; }, "Failed to parse config: config_name"},
      {"dialog missing", [](json& j) { j.erase("dialog"); }, "Failed to parse config: dialog"},
      {"dialog a string", [](json& j) { j["dialog"] = "dialog"; }, "Failed to parse config: dialog"},
      {"root-dir missing", [](json& j) { dialog(j).erase("root-dir"); }, "Failed to parse config: root-dir"},
      {"root-dir null", [](json& j) { dialog(j)["root-dir"] = nullptr; }, "Failed to parse config: root-dir"},
      {"tokenizer missing", [](json& j) { dialog(j).erase("tokenizer"); }, "Failed to parse config: tokenizer"},
      {"tokenizer an array", [](json& j) { dialog(j)["tokenizer"] = {"vocab.bin"}; },
       "Failed to parse config: tokenizer"},
      {"path missing", [](json& j) { tokenizer(j).erase("path"); }, "Failed to parse config: path"},
      {"path an array", [](json& j) { tokenizer(j)["path"] = {"vocab.bin"}; }, "Failed to parse config: path"},
      {"added_tokens an object", [](json& j) { tokenizer(j)["added_tokens"] = {{"a", "b"}}; },
       "Failed to parse config: added_tokens"},
      {"added_tokens element a number", [](json& j) { tokenizer(j)["added_tokens"] = {"<a>", 7}; },
       "Failed to parse config: added_tokens[1] is not a string"},
      {"engine missing", [](json& j) { dialog(j).erase("engine"); }, "Failed to parse config: engine"},
      {"engine a number", [](json& j) { dialog(j)["engine"] = 1; }, "Failed to parse config: engine"},
      {"embedding-bin missing", [](json& j) { engine(j).erase("embedding-bin"); },
       "Failed to parse config: embedding-bin"},
      {"embedding-bin a boolean", [](json& j) { engine(j)["embedding-bin"] = true; },
       "Failed to parse config: embedding-bin"},
      {"model missing", [](json& j) { engine(j).erase("model"); }, "Failed to parse config: model"},
      {"model a string", [](json& j) { engine(j)["model"] = "model"; }, "Failed to parse config: model"},
      {"params a string", [](json& j) { model(j)["params"] = "tlm_2_of_3"; }, "Failed to parse config: params"},
      {"params element null", [](json& j) { model(j)["params"] = {"tlm_2_of_3", nullptr}; },
       "Failed to parse config: params[1] is not a string"},
      {"binary missing", [](json& j) { model(j).erase("binary"); }, "Failed to parse config: binary"},
      {"binary an array", [](json& j) { model(j)["binary"] = json::array(); }, "Failed to parse config: binary"},
      {"ctx-bins a number", [](json& j) { binary(j)["ctx-bins"] = 2; }, "Failed to parse config: ctx-bins"},
      {"ctx-bins element an array", [](json& j) { binary(j)["ctx-bins"] = {{"part_2.bin"}}; },
       "Failed to parse config: ctx-bins[0] is not a string"},
      {"root not an object", [](json& j) { j = json::array({j}); }, "Failed to parse config: config_name"},
      // Keys are read in file order: the first missing one is the one named.
      {"two missing keys", [](json& j) { binary(j) = 1; dialog(j).erase("root-dir"); },
       "Failed to parse config: root-dir"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    json j = npufixture::qcom_json(whole_config());
    c.edit(j);
    nolktest::LogCapture log;
    // Success must be false, and the key named must be the one the case expects.
    EXPECT_FALSE(parse(j).success);
    EXPECT_EQ(errors(log), std::vector<std::string>{c.error});
  }
}

// Names from the file are joined to the model directory, so they must name a file inside it; a name
// holding the list separator would be split into two names later.
TEST(QcomJsonConfig, FileNamesOutsideTheModelDirectoryAreRefused) {
  // Each case gives a name that would resolve outside the model folder, to the folder itself, or
  // to a folder name. Each must be refused with a line naming its key.
  const BadCase cases[] = {
      {"absolute vocabulary", [](json& j) { tokenizer(j)["path"] = "/etc/vocab.bin"; },
       "Failed to parse config: path"},
      {"parent embedding", [](json& j) { engine(j)["embedding-bin"] = "../embedding.bin"; },
       "Failed to parse config: embedding-bin"},
      {"parent inside a params name", [](json& j) { model(j)["params"] = {"tlm_2_of_3", "sub/../../x"}; },
       "Failed to parse config: params[1] is not a file name in the model directory"},
      {"separator in a ctx-bins name", [](json& j) { binary(j)["ctx-bins"] = {"a.bin, ../b.bin"}; },
       "Failed to parse config: ctx-bins[0] is not a file name in the model directory"},
      {"bare parent", [](json& j) { binary(j)["ctx-bins"] = {".."}; },
       "Failed to parse config: ctx-bins[0] is not a file name in the model directory"},
      // Names of the model directory itself (the empty one found by fuzzing): it would be read as a file.
      {"empty ctx-bins name", [](json& j) { binary(j)["ctx-bins"] = {"part_2.bin", ""}; },
       "Failed to parse config: ctx-bins[1] is not a file name in the model directory"},
      {"current directory", [](json& j) { engine(j)["embedding-bin"] = "."; }, "Failed to parse config: embedding-bin"},
      {"folder name", [](json& j) { tokenizer(j)["path"] = "sub/"; }, "Failed to parse config: path"},
  };
  // Each case again edits only one name of the whole configuration.
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    json j = npufixture::qcom_json(whole_config());
    c.edit(j);
    nolktest::LogCapture log;
    EXPECT_FALSE(parse(j).success);
    EXPECT_EQ(errors(log), std::vector<std::string>{c.error});
  }
  // Dots that are not a parent component are ordinary names.
  json j = npufixture::qcom_json(whole_config());
  // Dots are allowed inside a name, at its start or in a subfolder name, as long as no component
  // is exactly "..".
  binary(j)["ctx-bins"] = {"..part.bin", "sub/.x/part..bin"};
  EXPECT_TRUE(parse(j).success);
}

// A file nested deeper than the reader follows is refused whole, with the parse line, even when the deep
// value sits under a key the reader ignores; up to the limit it is read.
TEST(QcomJsonConfig, NestingDeeperThanTheLimitIsRefused) {
  // Each nesting case wraps the whole document to a given depth and states whether the reader must
  // still accept it.
  for (const nolktest::NestingCase& c : nolktest::kNestingCases) {
    SCOPED_TRACE(c.levels);
    // The file is written directly, since the nested text is no longer a json value the config
    // writer takes.
    std::string path = npufixture::fixture_dir("qcom_json_deep") + "/tavrin_qcom_llm_config.json";
    npufixture::write_file(path, nolktest::withNesting(npufixture::qcom_json(whole_config()).dump(), c.levels));
    nolktest::LogCapture log;
    EXPECT_EQ(QCOMJsonConfigParser::parseModelConfig(path).success, c.read) << log.dump();
    // A refused nesting case gives only the generic parse line, not a line naming a key.
    EXPECT_EQ(errors(log), c.read ? std::vector<std::string>{}
                                  : std::vector<std::string>{
                                        "QCOMJsonConfigParser::parseModelConfig() json file parse failed!"});
  }
}

// Comments after the document, or a second value after it, make the whole file fail with the
// generic parse line.
TEST(QcomJsonConfig, BrokenOrUnreadableFilesFail) {
  const std::string parse_failed = "QCOMJsonConfigParser::parseModelConfig() json file parse failed!";
  const struct {
    const char* name;
    std::string trailer;
  } damaged[] = {
      {"trailing line comment", "// a comment\n"},
      {"trailing block comment", "/* a comment */\n"},
      {"second value", "{}\n"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    EXPECT_FALSE(parse(npufixture::qcom_json(whole_config()), c.trailer).success);
    EXPECT_EQ(errors(log), std::vector<std::string>{parse_failed});
  }

  // The file is written whole and then cut to its first half, leaving an unfinished document.
  std::string dir = npufixture::fixture_dir("qcom_json_broken");
  std::string path = npufixture::write_qcom_json_config(dir, npufixture::qcom_json(whole_config()));
  std::string text = npufixture::read_file(path);
  npufixture::write_file(path, text.substr(0, text.size() / 2));
  {
    SCOPED_TRACE("cut in half");
    nolktest::LogCapture log;
    EXPECT_FALSE(QCOMJsonConfigParser::parseModelConfig(path).success);
    EXPECT_EQ(errors(log), std::vector<std::string>{parse_failed});
  }
  {
    SCOPED_TRACE("a folder is not opened as a file");
    nolktest::LogCapture log;
    // The fixture folder exists, but it is reported as a file that failed to open, not as a parse
    // failure.
    EXPECT_FALSE(QCOMJsonConfigParser::parseModelConfig(dir).success);
    EXPECT_EQ(errors(log), std::vector<std::string>{"QCOMJsonConfigParser::parseModelConfig() config file " + dir +
                                                     " open failed!"});
  }
  {
    SCOPED_TRACE("missing file");
    nolktest::LogCapture log;
    // A path with no file behind it gives the same open line, quoting the path that was passed.
    std::string missing = dir + "/absent.json";
    EXPECT_FALSE(QCOMJsonConfigParser::parseModelConfig(missing).success);
    EXPECT_EQ(errors(log), std::vector<std::string>{"QCOMJsonConfigParser::parseModelConfig() config file " +
                                                     missing + " open failed!"});
  }
}

}  // namespace
}  // namespace qel
