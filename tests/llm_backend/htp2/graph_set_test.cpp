/*
 * Checks how load_graph_set turns a configuration of comma-space separated param and weight names
 * into checked paths, parsed descriptions and sorted graph lists. It also checks the helpers
 * involved: splitting, run-order sorting, wrapper version checks and reading the context length.
 * Each case writes its own folder of small param files, each with one input tensor, plus weight
 * files.
 */
#include "llm_backend/htp/graph_set.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace {

using Names = std::vector<std::string>;

// A minimal type 5 description whose single four-element input is named after the graph, which is
// enough for load_graph_set to accept it.
std::string param_text(const std::string& graph) {
  return "npu_type:5\nv\ngraph_name:" + graph + "\ngraph_type:1\ninput_output_num:1-0\n-\n" +
         "***input tensor dtype=1 config " + graph + "_x***\ndims=1-1-1-4\n-\nid=1\nscale=1\noffset=0\n-\n";
}

// A model folder of its own per case; `files` maps file name -> graph name ("" writes a weight file).
std::string model_dir(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string dir = nolktest::scratchDir() + "/" + name;
  mkdir(dir.c_str(), 0755);
  for (const auto& f : files) {
    std::ofstream(dir + "/" + f.first, std::ios::binary) << (f.second.empty() ? "weights" : param_text(f.second));
  }
  return dir;
}

// dir is taken by reference, so the c_str() given to model_dir points into the caller's string,
// which stays alive through each call.
qel::llama_context_config config(const std::string& dir, const char* suffix, const char* params, const char* bins) {
  qel::llama_context_config cfg;
  cfg.model_dir = dir.c_str();
  cfg.context_suffix = suffix;
  cfg.param_files = params;
  cfg.bin_files = bins;
  return cfg;
}

// Only the whole separator splits. An empty input gives one empty piece, a trailing separator
// gives a final empty piece, and a bare comma splits nothing.
TEST(GraphSet, SplitKeepsEmptyPieces) {
  EXPECT_EQ(qel::split_string("a, b", ", "), (Names{"a", "b"}));
  EXPECT_EQ(qel::split_string("a, , b, ", ", "), (Names{"a", "", "b", ""}));
  EXPECT_EQ(qel::split_string("", ", "), (Names{""}));
  EXPECT_EQ(qel::split_string("a,b", ", "), (Names{"a,b"}));
}

TEST(GraphSet, RunOrderByByteSumWithoutWrapAndDeterministicTies) {
  // These names differ only in the part digit, so their byte sums rise with the part number.
  Names parts = {"x_3_of_5", "x_5_of_5", "x_2_of_5", "x_4_of_5"};
  qel::sort_graph_names(parts);
  EXPECT_EQ(parts, (Names{"x_2_of_5", "x_3_of_5", "x_4_of_5", "x_5_of_5"}));
  // (48 + byte sum) of ">_2" is 255, of ">_3" 256: the key mod 256 would run part 3 first.
  Names wrapping = {">_3", ">_2"};
  qel::sort_graph_names(wrapping);
  EXPECT_EQ(wrapping, (Names{">_2", ">_3"}));
  // Equal sums fall back to the names, whatever the input order.
  Names ties_a = {"ba", "ab"}, ties_b = {"ab", "ba"};
  qel::sort_graph_names(ties_a);
  qel::sort_graph_names(ties_b);
  EXPECT_EQ(ties_a, (Names{"ab", "ba"}));
  EXPECT_EQ(ties_b, ties_a);
}

TEST(GraphSet, WrapperVersionsForInputsOnlyDeregistration) {
  const struct {
    const char* version;
    bool inputs_only;
  } cases[] = {{"1.0.2.2", true},  {"1.0.1.5", false}, {"1.1.2.2", false}, {"2.0.2.2", false},
               {"1.0.9.3", true},  {"1.0.2", false},   {"", false},        {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(qel::version_supports_inputs_only(c.version), c.inputs_only) << (c.version ? c.version : "null");
  }
}

// The digits before a trailing c give the length. No digits, a number too large, or a sign all
// give 0.
TEST(GraphSet, ContextLengthFromSuffix) {
  const struct {
    const char* suffix;
    int ctx_len;
  } cases[] = {{"512c", 512}, {"1024c", 1024}, {"2048c", 2048}, {"", 0}, {"c", 0}, {"abc", 0},
               {"99999999999999999999c", 0}, {"-5c", 0}};
  for (const auto& c : cases) EXPECT_EQ(qel::ctx_len_from_suffix(c.suffix), c.ctx_len) << c.suffix;
}

// With suffix 1024c, each param name is cut at its first dot and becomes name-1024c.param, so
// p_3.serialized.bin opens p_3-1024c.param. m_ar1_2_of_3 goes to kv_graphs with m_kv_3_of_3, and
// prefill runs m_2_of_3 before m_3_of_3 by byte sum.
TEST(GraphSet, SuffixSelectsVariantFilesAndGraphsAreClassified) {
  const std::string dir = model_dir("suffix", {{"p_3-1024c.param", "m_3_of_3"},
                                               {"p_kv_3-1024c.param", "m_kv_3_of_3"},
                                               {"p_2-1024c.param", "m_2_of_3"},
                                               {"p_kv_2-1024c.param", "m_ar1_2_of_3"},
                                               {"w3.bin", ""},
                                               {"w2.bin", ""}});
  const auto cfg = config(dir, "1024c", "p_3.serialized.bin, p_kv_3, p_2.x, p_kv_2", "w3.bin, w2.bin");
  nolktest::LogCapture log;
  qel::graph_set set;
  ASSERT_TRUE(qel::load_graph_set(cfg, set)) << log.dump();
  EXPECT_EQ(set.param_paths[0], dir + "/p_3-1024c.param");
  EXPECT_EQ(set.bin_paths, (Names{dir + "/w3.bin", dir + "/w2.bin"}));
  EXPECT_EQ(set.graphs.graph_names, (Names{"m_3_of_3", "m_kv_3_of_3", "m_2_of_3", "m_ar1_2_of_3"}));
  EXPECT_EQ(set.prefill_graphs, (Names{"m_2_of_3", "m_3_of_3"}));
  EXPECT_EQ(set.kv_graphs, (Names{"m_kv_3_of_3", "m_ar1_2_of_3"}));
  // Sums: "m_ar1_2_of_3" exceeds "m_kv_3_of_3", so the kv graph of part 3 runs first here.
  EXPECT_TRUE(set.param_paths_512.empty());
  // Variants are looked up from the base name. One line lists all three variant paths of the part,
  // even p_3-1024c.param, which exists.
  EXPECT_TRUE(log.contains("llama_model_context: ctx param file is invalid: " + dir + "/p_3-2048c.param, " + dir +
                           "/p_3-1024c.param, " + dir + "/p_3-512c.param"));
}

// b lacks only its 512c variant, yet all three variant lists end up empty, while the plain param
// list still holds both parts.
TEST(GraphSet, OneMissingVariantEmptiesEveryVariantList) {
  std::vector<std::pair<std::string, std::string>> files = {{"a.param", "a_2"}, {"b.param", "b_2"}, {"w.bin", ""}};
  for (const char* n : {"2048c", "1024c", "512c"}) {
    files.push_back({std::string("a-") + n + ".param", "a_2"});
    if (std::string(n) != "512c") files.push_back({std::string("b-") + n + ".param", "b_2"});
  }
  const std::string dir = model_dir("variants", files);
  qel::graph_set set;
  ASSERT_TRUE(qel::load_graph_set(config(dir, "", "a, b", "w.bin"), set));
  EXPECT_EQ(set.param_paths, (Names{dir + "/a.param", dir + "/b.param"}));
  EXPECT_TRUE(set.param_paths_2048.empty());
  EXPECT_TRUE(set.param_paths_1024.empty());
  EXPECT_TRUE(set.param_paths_512.empty());

  // With b's 512 variant too, every list holds both parts.
  std::ofstream(dir + "/b-512c.param") << param_text("b_2");
  qel::graph_set full;
  ASSERT_TRUE(qel::load_graph_set(config(dir, "", "a, b", "w.bin"), full));
  EXPECT_EQ(full.param_paths_512, (Names{dir + "/a-512c.param", dir + "/b-512c.param"}));
  EXPECT_EQ(full.param_paths_2048[1], dir + "/b-2048c.param");
}

// Each case names its log line: a missing param, a missing weight, a header without graph_name, an
// empty name read as ".param", and a folder given as weights.
TEST(GraphSet, MissingOrBadFilesFail) {
  const std::string dir = model_dir("bad", {{"a.param", "a_2"}, {"w.bin", ""}, {"bad.param", ""}});
  std::ofstream(dir + "/bad.param") << "npu_type:5\nv\nno name here\n";
  mkdir((dir + "/folder.bin").c_str(), 0755);  // a folder opens, but is no file to load
  const struct {
    const char* params;
    const char* bins;
    std::string message;
  } cases[] = {
      {"a, b", "w.bin", "llama_model_context: param file is invalid: " + dir + "/b.param"},
      {"a", "w.bin, v.bin", "llama_model_context: serialized.bin file is invalid: " + dir + "/v.bin"},
      {"a, bad", "w.bin", "llama_model_context: parse file(" + dir + "/bad.param) filed"},
      {"a, ", "w.bin", "llama_model_context: param file is invalid: " + dir + "/.param"},
      {"a", "w.bin, folder.bin", "llama_model_context: serialized.bin file is invalid: " + dir + "/folder.bin"},
  };
  for (const auto& c : cases) {
    nolktest::LogCapture log;
    qel::graph_set set;
    EXPECT_FALSE(qel::load_graph_set(config(dir, "", c.params, c.bins), set)) << c.params;
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
  qel::graph_set set;
  // A null suffix is refused, unlike the empty suffix used elsewhere.
  EXPECT_FALSE(qel::load_graph_set(config(dir, nullptr, "a", "w.bin"), set));
}

// Two files describing g_2 put it in prefill_graphs once, while its input list keeps both tensors.
TEST(GraphSet, GraphDescribedTwiceRunsOnce) {
  const std::string dir = model_dir("twice", {{"a.param", "g_2"}, {"b.param", "g_2"}, {"w.bin", ""}});
  qel::graph_set set;
  ASSERT_TRUE(qel::load_graph_set(config(dir, "", "a, b", "w.bin"), set));
  EXPECT_EQ(set.prefill_graphs, (Names{"g_2"}));
  EXPECT_EQ(set.graphs.input_tensors.at("g_2").size(), 2u);
}

}  // namespace
