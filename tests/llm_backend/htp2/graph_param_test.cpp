/*
 * Checks the graph description parser. Helpers build header and tensor-block texts,
 * parse_graph_text fills a graph_descriptions from them, and the tests inspect the per-graph input
 * and output tensor lists. The cases cover element sizes, fields carried over from one block to
 * the next, blank lines, npu types other than 5, cut-off blocks, several texts merging into one
 * result, malformed texts, and the file errors that parse_graph_info reports.
 */
#include "llm_backend/htp/graph_param.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace {

using qel::graph_descriptions;
using qel::graph_tensor;
using qel::parse_graph_text;

// Builds the five header lines and a separator. The npu type decides whether names and dtypes are
// read from tensor blocks.
std::string header(int npu_type, const std::string& graph) {
  return "npu_type:" + std::to_string(npu_type) + "\nversion:7\ngraph_name:" + graph +
         "\ngraph_type:1\ninput_output_num:1-1\n----\n";
}

// Builds one tensor block: a starred config line with direction, dtype and name, then dims joined
// by '-', rank, id, scale and offset, closed by a separator.
std::string named_block(const std::string& dir, int dtype, const std::string& name, const std::string& dims,
                        unsigned id, const std::string& scale, int offset) {
  return "***" + dir + " tensor dtype=" + std::to_string(dtype) + " config " + name + "***\ndims=" + dims +
         "\nrank=4\nid=" + std::to_string(id) + "\nscale=" + scale + "\noffset=" + std::to_string(offset) +
         "\n----\n";
}

// Dtype 0 takes one byte, and 3 and 4 take four. Every other code, negative and unknown ones
// included, takes two.
TEST(GraphParam, ElementSizesByDtypeCode) {
  const struct {
    int32_t dtype;
    uint32_t size;
  } cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 2}, {-1, 2}, {1000, 2}};
  for (const auto& c : cases) EXPECT_EQ(qel::element_size(c.dtype), c.size) << c.dtype;
  graph_tensor t;
  t.dtype = 3;
  // The other dims multiply as 1 here: 4 bytes times 100096 gives 400384.
  t.dims[3] = 100096;
  EXPECT_EQ(qel::tensor_bytes(t), 400384u);
  // 4 * 65536 * 100096 is 26240221184, well past 2^32, so the byte count must come out of 64-bit
  // arithmetic.
  t.dims[2] = 65536;  // the 32-bit product would wrap
  EXPECT_EQ(qel::tensor_bytes(t), 4ull * 65536 * 100096);
}

// Under npu type 5 every field of a block is kept, and the header's graph name keys both tensor
// maps.
TEST(GraphParam, NamedTensorsOfTypeFive) {
  const std::string text = header(5, "tlm_2_of_3") +
                           named_block("input", 1, "attention_mask", "1-1-128-1024", 3, "0.003052", -32768) +
                           named_block("output", 3, "logits", "1-1-1-100096", 9, "0.5", -7);
  graph_descriptions g;
  ASSERT_EQ(parse_graph_text(text, g), 1);
  ASSERT_EQ(g.graph_names, std::vector<std::string>{"tlm_2_of_3"});
  const auto& in = g.input_tensors.at("tlm_2_of_3");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].name, "attention_mask");
  EXPECT_EQ(in[0].dtype, 1);
  EXPECT_EQ(in[0].dims[2], 128u);
  EXPECT_EQ(in[0].dims[3], 1024u);
  EXPECT_EQ(in[0].id, 3u);
  EXPECT_FLOAT_EQ(in[0].scale, 0.003052f);
  EXPECT_EQ(in[0].offset, -32768);
  const auto& out = g.output_tensors.at("tlm_2_of_3");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "logits");
  EXPECT_EQ(out[0].dtype, 3);
  EXPECT_EQ(out[0].offset, -7);
}

// Two empty lines are inserted after every newline, plus one at the very start. The parse must
// still give the same tensor, so blocks are read by their non-blank lines only.
TEST(GraphParam, BlankLinesAreNotCounted) {
  const std::string plain = header(5, "g") + named_block("input", 1, "x_in", "1-2-3-4", 1, "0.25", 5);
  std::string spaced;
  for (char c : plain) {
    spaced += c;
    if (c == '\n') spaced += "\n\n";
  }
  graph_descriptions a, b;
  ASSERT_EQ(parse_graph_text(plain, a), 1);
  ASSERT_EQ(parse_graph_text("\n" + spaced, b), 1);
  ASSERT_EQ(b.input_tensors.at("g").size(), 1u);
  const graph_tensor& ta = a.input_tensors.at("g")[0];
  const graph_tensor& tb = b.input_tensors.at("g")[0];
  EXPECT_EQ(tb.name, ta.name);
  EXPECT_EQ(tb.dims[3], 4u);
  EXPECT_EQ(tb.id, ta.id);
  EXPECT_EQ(tb.offset, 5);
}

TEST(GraphParam, RecordCarriesOverFieldsABlockLeavesOut) {
  // The second block has no dims, id or scale line that matches: it keeps the first block's values.
  const std::string text = header(5, "g") + named_block("input", 2, "a_in", "1-1-8-16", 4, "0.5", 10) +
                           "***output tensor dtype=1 config b_out***\nshape?\n-\nid?\nscale?\noffset=-3\n-\n";
  graph_descriptions g;
  ASSERT_EQ(parse_graph_text(text, g), 1);
  const graph_tensor& b = g.output_tensors.at("g").at(0);
  EXPECT_EQ(b.name, "b_out");
  EXPECT_EQ(b.dtype, 1);
  // Only offset=-3 matches in b_out's block, so dims 8 and 16, id 4 and scale 0.5 all come from
  // a_in.
  EXPECT_EQ(b.dims[2], 8u);
  EXPECT_EQ(b.dims[3], 16u);
  EXPECT_EQ(b.id, 4u);
  EXPECT_FLOAT_EQ(b.scale, 0.5f);
  EXPECT_EQ(b.offset, -3);
}

// With npu type 3 the config line gives neither name nor dtype. The name stays empty and dtype
// stays 1 although the block says 3, while dims are still read.
TEST(GraphParam, OtherNpuTypesReadNoNamesOrDtypes) {
  const std::string text = header(3, "g") + named_block("input", 3, "a_in", "1-1-8-16", 4, "0.5", 10) +
                           named_block("output", 0, "b_out", "1-1-1-2", 5, "1.0", 0);
  graph_descriptions g;
  ASSERT_EQ(parse_graph_text(text, g), 1);
  const graph_tensor& a = g.input_tensors.at("g").at(0);
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.dtype, 1);
  EXPECT_EQ(a.dims[3], 16u);
  const graph_tensor& b = g.output_tensors.at("g").at(0);
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.dims[3], 2u);
}

// The cut block has no offset line or closing separator, so only a_in is added, yet the parse
// still returns 1.
TEST(GraphParam, TruncatedBlockAddsNothing) {
  const std::string whole = named_block("input", 1, "a_in", "1-1-1-4", 1, "1.0", 0);
  const std::string cut = "***input tensor dtype=1 config b_in***\ndims=1-1-1-8\n-\nid=2\nscale=1.0\n";
  graph_descriptions g;
  ASSERT_EQ(parse_graph_text(header(5, "g") + whole + cut, g), 1);
  ASSERT_EQ(g.input_tensors.at("g").size(), 1u);
  EXPECT_EQ(g.input_tensors.at("g")[0].name, "a_in");
}

// Each call appends. graph_names gets one entry per header, repeats included, and tensors join the
// lists of the graph named in their own text, so h has only an output list.
TEST(GraphParam, SeveralFilesForOneGraphAddToItsLists) {
  graph_descriptions g;
  ASSERT_EQ(parse_graph_text(header(5, "g") + named_block("input", 1, "a_in", "1-1-1-4", 1, "1", 0), g), 1);
  ASSERT_EQ(parse_graph_text(header(5, "g") + named_block("input", 1, "b_in", "1-1-1-4", 2, "1", 0), g), 1);
  ASSERT_EQ(parse_graph_text(header(5, "h") + named_block("output", 1, "c_out", "1-1-1-4", 3, "1", 0), g), 1);
  ASSERT_EQ(g.input_tensors.at("g").size(), 2u);
  EXPECT_EQ(g.input_tensors.at("g")[1].name, "b_in");
  EXPECT_EQ(g.output_tensors.at("h").size(), 1u);
  EXPECT_EQ(g.input_tensors.count("h"), 0u);
  EXPECT_EQ(g.graph_names, (std::vector<std::string>{"g", "g", "h"}));
}

TEST(GraphParam, MalformedTextsFailWithoutCrashing) {
  const std::string long_name(qel::kMaxGraphTokenLength + 1, 'n');
  const std::string max_name(qel::kMaxGraphTokenLength, 'n');
  // A result of 0 means refused and 1 accepted. Byte sizes: 65536^4 at 2 bytes is 2^65; 65536^3 *
  // 8192 at 4 bytes is 2^63, past int64; 65535^3 at 2 bytes fits. A config token of exactly "***"
  // is accepted, while "ab" is shorter than that tail and is refused.
  const struct {
    const char* what;
    std::string text;
    int result;
  } cases[] = {
      {"no graph name line", "npu_type:5\nx\n", 0},
      {"graph name line does not match", "npu_type:5\nx\ngraphname:g\n", 0},
      {"over-long graph name", header(5, long_name), 0},
      {"longest graph name", header(5, max_name), 1},
      {"config token shorter than its tail", header(5, "g") + "***input tensor dtype=1 config ab\n", 0},
      {"config token of exactly the tail", header(5, "g") + "***input tensor dtype=1 config ***\n", 1},
      {"over-long tensor name", header(5, "g") + named_block("input", 1, long_name, "1-1-1-1", 0, "1", 0), 0},
      {"longest tensor name", header(5, "g") + named_block("input", 1, max_name, "1-1-1-1", 0, "1", 0), 1},
      {"negative dimension", header(5, "g") + named_block("input", 1, "a", "1-1--2-4", 0, "1", 0), 0},
      {"byte size past 64 bits", header(5, "g") + named_block("input", 1, "a", "65536-65536-65536-65536", 0, "1", 0), 0},
      {"byte size past int64", header(5, "g") + named_block("input", 3, "a", "65536-65536-65536-8192", 0, "1", 0), 0},
      {"largest dims that fit", header(5, "g") + named_block("input", 1, "a", "65535-65535-65535-1", 0, "1", 0), 1},
  };
  for (const auto& c : cases) {
    graph_descriptions g;
    EXPECT_EQ(parse_graph_text(c.text, g), c.result) << c.what;
  }
}

// A null path, an unopenable file and a zero-length file each return 0 with a log line of their
// own. A readable file returns 1.
TEST(GraphParam, FileErrorsAreLogged) {
  nolktest::LogCapture log;
  graph_descriptions g;
  EXPECT_EQ(qel::parse_graph_info(nullptr, g), 0);
  EXPECT_TRUE(log.contains("parse_graph_info: input param_path is nullptr"));
  const std::string missing = nolktest::scratchDir() + "/missing.param";
  EXPECT_EQ(qel::parse_graph_info(missing.c_str(), g), 0);
  EXPECT_TRUE(log.contains("Cannot open file: " + missing));
  const std::string empty = nolktest::writeScratchFile("empty.param", "");
  EXPECT_EQ(qel::parse_graph_info(empty.c_str(), g), 0);
  EXPECT_TRUE(log.contains("parse file size invalid size=0"));
  const std::string good = nolktest::writeScratchFile(
      "good.param", header(5, "g") + named_block("input", 1, "a_in", "1-1-1-4", 1, "1", 0));
  EXPECT_EQ(qel::parse_graph_info(good.c_str(), g), 1);
  EXPECT_EQ(g.input_tensors.at("g").size(), 1u);
}

}  // namespace
