// A model written with the builder reads back, through the model parser, as the layout the LLM build
// expects: layer ids equal to positions, listed inputs and outputs, output shapes and block maps.
#include "tests/support/llm_fixture/net_builder.h"

#include <gtest/gtest.h>

#include <vector>

namespace nolktest {
namespace {

using Ints = std::vector<int>;

// Copies a repeated scalar field into a vector so EXPECT_EQ can compare it with a braced list.
template <class T>
Ints ints(const google::protobuf::RepeatedField<T>& r) {
  return Ints(r.begin(), r.end());
}

TEST(NetBuilder, TinyModelReadsBack) {
  NetBuilder builder;
  builder.framework("pytorch").dataFormat("NCHW");
  // The embed graph holds input layer 0 and embedding layer 1, which is its output; the block
  // graph repeats twice and ends with its split at position 1.
  SubGraphBuilder embed = builder.subGraph("embed", 0);
  embed.inputLayer("input_ids", {1, 64});
  embed.layer("embed", 26).input("input_ids", 0, 0).tensor("embed.weight").outputShape({1, 64, 8});
  embed.output(1).memBlock(64, {0});
  SubGraphBuilder block = builder.subGraph("block", 1, 2);
  block.inputLayer("hidden", {1, 64, 8});
  // The two shapes use distinct keys, because a repeated "output_shape" key would keep only the
  // last one.
  block.layer("split", 82).input("hidden", 0, 0).top("a", 5).top("b", 6)
      .outputShape({1, 64, 4}, "output_shape_0").outputShape({1, 64, 4}, "output_shape_1")
      .attr("axis", intAttr(-1)).attr("sizes", intsAttr({4, 4})).attr("eps", floatAttr(1e-5f))
      .attr("act", stringAttr("silu")).attr("bias", boolAttr(true));
  block.output(1);
  // The map is given with graph 1 first, but it is read back by key below, so the order does not
  // matter.
  builder.commonBlock(512, {{1, {0}}, {0, {1}}});

  LLMNolkModel::NetMirn net;
  // Parsing with a fresh message checks that serialize() yields bytes the parser accepts, not
  // merely the builder's in-memory state.
  ASSERT_TRUE(net.ParseFromString(builder.serialize()));
  EXPECT_EQ(net.src_framework(), "pytorch");
  EXPECT_EQ(net.attr().at("data_format").string_value(), "NCHW");
  ASSERT_EQ(net.sub_graph_size(), 2);

  const LLMNolkModel::SubGraph& g0 = net.sub_graph(0);
  EXPECT_EQ(g0.graph_name(), "embed");
  EXPECT_EQ(g0.graph_id(), 0);
  EXPECT_EQ(g0.repeat_count(), 1);
  // The input layer was listed before it was appended, so its listed id 0 equals its layer_id.
  EXPECT_EQ(ints(g0.input_layer_id()), (Ints{0}));
  EXPECT_EQ(ints(g0.output_layer_id()), (Ints{1}));
  ASSERT_EQ(g0.layer_size(), 2);
  EXPECT_EQ(g0.layer(0).type(), kInputLayerType);
  EXPECT_EQ(g0.layer(0).layer_id(), 0);
  EXPECT_EQ(ints(g0.layer(0).attr().at("output_shape").list_value().shapes(0).dims()), (Ints{1, 64}));
  const LLMNolkModel::LayerParam& e = g0.layer(1);
  EXPECT_EQ(e.layer_id(), 1);
  EXPECT_EQ(e.type(), 26);
  EXPECT_EQ(e.bottom_name(0), "input_ids");
  EXPECT_EQ(ints(e.bottom_index()), (Ints{0}));
  EXPECT_EQ(ints(e.bottom_id()), (Ints{0}));
  EXPECT_EQ(e.tensor(0).name(), "embed.weight");
  ASSERT_EQ(g0.mem_block_size(), 1);
  EXPECT_EQ(g0.mem_block(0).mem_size(), 64);
  EXPECT_EQ(ints(g0.mem_block(0).layer_ids()), (Ints{0}));

  const LLMNolkModel::SubGraph& g1 = net.sub_graph(1);
  EXPECT_EQ(g1.repeat_count(), 2);
  const LLMNolkModel::LayerParam& s = g1.layer(1);
  EXPECT_EQ(s.top_name(0), "a");
  EXPECT_EQ(ints(s.top_id()), (Ints{5, 6}));
  // The sum is 2 only if both keys survived, which shows that the second outputShape did not
  // overwrite the first.
  EXPECT_EQ(s.attr().count("output_shape_0") + s.attr().count("output_shape_1"), 2u);
  EXPECT_EQ(s.attr().at("axis").int_value(), -1);
  EXPECT_EQ(ints(s.attr().at("sizes").list_value().ints()), (Ints{4, 4}));
  // 1e-5f travels as a float both ways, so exact equality holds.
  EXPECT_EQ(s.attr().at("eps").float_value(), 1e-5f);
  EXPECT_EQ(s.attr().at("act").string_value(), "silu");
  EXPECT_TRUE(s.attr().at("bias").bool_value());

  ASSERT_EQ(net.common_mem_block_size(), 1);
  const auto& map = net.common_mem_block(0).graph_to_layer_id();
  EXPECT_EQ(net.common_mem_block(0).mem_size(), 512);
  EXPECT_EQ(ints(map.at(0).ints()), (Ints{1}));
  EXPECT_EQ(ints(map.at(1).ints()), (Ints{0}));
}

}  // namespace
}  // namespace nolktest
