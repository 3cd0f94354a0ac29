// The LLM net description: model settings, memory plan, sub-graph and layer descriptions, and the codes
// a malformed model gives through createNeuralNetwork.
#include "inference/core/llm/llm_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "inference/nolk/src/nolk_build.h"
#include "nolk_instance.h"
#include "tests/support/llm_fixture/net_builder.h"
#include "tests/support/llm_fixture/weights_file_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"
#include "tests/support/test_paths.h"

namespace {

using nolkllm::BuildRecord;
using nolkllm::FeatureMap;
using nolkllm::LLMLayerInfo;
using nolkllm::NetInfo;
using nolktest::NetBuilder;
using nolktest::SubGraphBuilder;
using nolktest::WeightsFileWriter;

// Each log line begins with its source file and function. These prefixes let the tests compare
// whole lines.
const std::string kNetPrefix = "File: inference/core/llm/llm_net.cpp, Func: ";
const std::string kBuildPrefix = "File: inference/nolk/src/nolk_instance.cpp, Func: createNeuralNetwork() --- ";
const std::string kLimitsPrefix = "File: inference/core/llm/llm_model_limits.cpp, Func: checkModelLimits() --- ";

// Weights for every tensor name the models below use.
std::string weightsFile() {
  // Three fp32 tensors named w0, w1 and w2. The layer test later reads w0's first value, 1, and
  // w2's only value, 7.
  WeightsFileWriter w;
  w.addFp32("w0", {2, 2}, {1, 2, 3, 4}).addFp32("w1", {2}, {5, 6}).addFp32("w2", {1}, {7});
  return w.bytes();
}

// The weight tensors point into the weights file, which must outlive the description.
const std::string& standardWeights() {
  // Built once and kept for the whole run, because the described weight tensors point into these
  // bytes.
  static const std::string weights = weightsFile();
  return weights;
}

// Describes `model` with the standard weights; the record starts as an fp32 CPU build.
int describe(const std::string& model, NetInfo& info, BuildRecord& record,
             const std::string& weights = standardWeights()) {
  // LLMModelFiles carries only the two pointers, so the sizes reach createLLMNetInfo through the
  // record.
  record.runtime_config.data_type = 1;
  record.runtime_config.model_length = model.size();
  record.runtime_config.weights_length = weights.size();
  nolkllm::LLMModelFiles files{model.data(), weights.data()};
  return nolkllm::createLLMNetInfo(files, info, record);
}

// A chain embed -> norm: an input layer, then one layer per step.
NetBuilder chainModel() {
  // Graph decoder has id 0 and is repeated twice. Input layer ids gets id 0, embed (op 26) id 1
  // and norm (op 120) id 2. Each input names the producing layer, its output index and its id.
  NetBuilder net;
  net.framework("pytorch").dataFormat("NCHW");
  SubGraphBuilder g = net.subGraph("decoder", 0, 2);
  g.inputLayer("ids", {1, 4});
  g.layer("embed", 26).input("ids", 0, 0).tensor("w0").outputShape({1, 4, 2});
  g.layer("norm", 120).input("embed", 0, 1).tensor("w1").tensor("w2").outputShape({1, 4, 2});
  // Layer 2 is the graph's output. Block 0 (size 8) serves layers 0 and 2, and block 1 (size 16)
  // serves layer 1.
  g.output(2).memBlock(8, {0, 2}).memBlock(16, {1});
  // One common block of 32 is shared by graph 2 layer 7 and graph 0 layers 5 and 6, written with
  // graph 2 first.
  net.commonBlock(32, {{2, {7}}, {0, {5, 6}}});
  return net;
}

// Case-sensitive format names map NCHW, NC4HW4, NHWC, NC8HW8, NC16HW16 and NC32HW32 to 0 through
// 5. An absent, lowercase or non-string attribute gives 0.
TEST(LLMNetInfo, ModelSettingsGoToTheRuntimeConfig) {
  struct Case {
    const char* name;
    std::function<void(NetBuilder&)> attr;
    int format;
  };
  const Case cases[] = {
      {"absent", [](NetBuilder&) {}, 0},
      {"NCHW", [](NetBuilder& n) { n.dataFormat("NCHW"); }, 0},
      {"NC4HW4", [](NetBuilder& n) { n.dataFormat("NC4HW4"); }, 1},
      {"NHWC", [](NetBuilder& n) { n.dataFormat("NHWC"); }, 2},
      {"NC8HW8", [](NetBuilder& n) { n.dataFormat("NC8HW8"); }, 3},
      {"NC16HW16", [](NetBuilder& n) { n.dataFormat("NC16HW16"); }, 4},
      {"NC32HW32", [](NetBuilder& n) { n.dataFormat("NC32HW32"); }, 5},
      {"lower case", [](NetBuilder& n) { n.dataFormat("nc4hw4"); }, 0},
      {"not a string", [](NetBuilder& n) { n.attr("data_format", nolktest::intAttr(1)); }, 0},
  };
  for (const Case& c : cases) {
    NetBuilder net;
    net.framework("onnx");
    c.attr(net);
    net.subGraph("a", 0);
    net.subGraph("b", 1);
    NetInfo info;
    BuildRecord record;
    record.runtime_config.data_type = 2;
    LLMNolkModel::NetMirn model;
    const std::string bytes = net.serialize();
    // createMultiNetInfo parses the bytes into model and fills both info and the record's runtime
    // config.
    ASSERT_TRUE(nolkllm::createMultiNetInfo(bytes.data(), bytes.size(), model, info, record)) << c.name;
    EXPECT_EQ(record.runtime_config.data_format, c.format) << c.name;
    EXPECT_EQ(record.runtime_config.framework_id, 3);
    // The net's data type is taken from the record's runtime config.
    EXPECT_EQ(info.llm_data_type, 2);
    EXPECT_EQ(info.sub_graphs.size(), 2u);
  }
}

TEST(LLMNetInfo, MemoryPlanPerSubGraphAndCommonBlocks) {
  NetInfo info;
  BuildRecord record;
  // Raising the level to 1 makes the planner log one line per block member, which this test reads
  // back.
  nolktest::NolkLogLevel level(1);
  nolktest::LogCapture log;
  ASSERT_EQ(describe(chainModel().serialize(), info, record), 0) << log.dump();
  ASSERT_EQ(info.sub_graphs.size(), 1u);
  nolkllm::MemBlockSet* set = info.sub_graphs[0].block_set;
  ASSERT_NE(set, nullptr);
  // find with only a device lists that device's blocks in id order. With a layer id as well, it
  // returns the block holding that layer, so layers 0 and 2 share block 0.
  std::vector<nolkllm::MemBlock*> blocks = set->find(nolkllm::NOLK_ARM_CPU);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(static_cast<nolkllm::CPUMemBlock*>(blocks[0])->id_, 0);
  EXPECT_EQ(static_cast<nolkllm::CPUMemBlock*>(blocks[1])->id_, 1);
  EXPECT_EQ(blocks[0]->size_, 8);
  EXPECT_EQ(blocks[1]->size_, 16);
  // An fp32 record (data type 1) gives 4 bytes per element.
  EXPECT_EQ(blocks[0]->elem_size_, 4);
  EXPECT_EQ(set->find(nolkllm::NOLK_ARM_CPU, 0), blocks[0]);
  EXPECT_EQ(set->find(nolkllm::NOLK_ARM_CPU, 2), blocks[0]);
  EXPECT_EQ(set->find(nolkllm::NOLK_ARM_CPU, 1), blocks[1]);

  ASSERT_NE(info.common_block_set, nullptr);
  // Common blocks are looked up by device, graph id and layer id. All three pairs from chainModel
  // reach the same 32-sized block.
  nolkllm::MemBlock* common = info.common_block_set->findCommonBlock(nolkllm::NOLK_ARM_CPU, 0, 5);
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common->size_, 32);
  EXPECT_EQ(info.common_block_set->findCommonBlock(nolkllm::NOLK_ARM_CPU, 0, 6), common);
  EXPECT_EQ(info.common_block_set->findCommonBlock(nolkllm::NOLK_ARM_CPU, 2, 7), common);
  // Graphs in ascending order, whatever order the map was written in.
  std::vector<std::string> common_lines;
  // Only the common-block lines are collected, so their order can be compared on its own.
  for (const auto& line : log.lines()) {
    if (line.text.find("common_block") != std::string::npos) common_lines.push_back(line.text);
  }
  EXPECT_EQ(common_lines, (std::vector<std::string>{"graph_id = 0, common_block layer id = 5, mem_size = 32",
                                                    "graph_id = 0, common_block layer id = 6, mem_size = 32",
                                                    "graph_id = 2, common_block layer id = 7, mem_size = 32"}));
  // Private blocks log one line per member layer, with the block size.
  EXPECT_TRUE(log.contains("graph_id = 0, block layer id = 2, mem_size = 8")) << log.dump();
  EXPECT_TRUE(info.layers_built);
}

// Graphs keep the order they were written in, head (id 7) before body (id 3), and each receives
// its own set.
TEST(LLMNetInfo, EachSubGraphHasItsOwnBlockSet) {
  NetBuilder net;
  net.subGraph("head", 7).memBlock(4, {0});
  net.subGraph("body", 3).memBlock(6, {0}).memBlock(2, {1});
  NetInfo info;
  BuildRecord record;
  nolktest::NolkLogLevel level(1);
  nolktest::LogCapture log;
  // Even with no layers at all, the memory plan is still built from the block lists.
  ASSERT_EQ(describe(net.serialize(), info, record), 0);
  ASSERT_EQ(info.sub_graphs.size(), 2u);
  nolkllm::MemBlockSet* head = info.sub_graphs[0].block_set;
  nolkllm::MemBlockSet* body = info.sub_graphs[1].block_set;
  ASSERT_NE(head, nullptr);
  ASSERT_NE(body, head);
  EXPECT_EQ(head->find(nolkllm::NOLK_ARM_CPU, 0)->size_, 4);
  EXPECT_EQ(body->find(nolkllm::NOLK_ARM_CPU, 0)->size_, 6);
  EXPECT_EQ(static_cast<nolkllm::CPUMemBlock*>(body->find(nolkllm::NOLK_ARM_CPU, 1))->id_, 1);
  // The plan's log names a sub-graph by its position.
  EXPECT_TRUE(log.contains("graph_id = 1, block layer id = 1, mem_size = 2")) << log.dump();
}

// Device type 1 plans image blocks; there is no runtime for it, so only the plan itself shows them.
TEST(LLMNetInfo, GpuPlanUsesImageBlocks) {
  // planLLMMemory is called directly, so the test sizes sub_graphs itself and sets the data type
  // the planner reads.
  NetBuilder net;
  SubGraphBuilder g = net.subGraph("g", 0);
  LLMNolkModel::OpenCLMemBlock* sized = g.param().add_opencl_mem_block();
  sized->add_extent(16);
  sized->add_extent(9);
  sized->add_layer_ids(0);
  // A block with fewer than two extents is planned as {-1, -1}, as the second block shows.
  LLMNolkModel::OpenCLMemBlock* unsized = g.param().add_opencl_mem_block();
  unsized->add_extent(16);
  unsized->add_layer_ids(1);
  LLMNolkModel::OpenCLMemBlock* common = net.net().add_common_opencl_mem_block();
  (*common->mutable_graph_to_layer_id())[0].add_ints(4);
  LLMNolkModel::NetMirn model = net.net();
  NetInfo info;
  info.sub_graphs.resize(1);
  info.llm_data_type = 2;
  BuildRecord record;
  record.device_type = nolkllm::NOLK_GPU;
  ASSERT_TRUE(nolkllm::planLLMMemory(model, info, record));
  nolkllm::MemBlockSet* set = info.sub_graphs[0].block_set;
  auto* first = static_cast<nolkllm::GPUMemBlock*>(set->find(nolkllm::NOLK_GPU, 0));
  auto* second = static_cast<nolkllm::GPUMemBlock*>(set->find(nolkllm::NOLK_GPU, 1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->extent_, (std::vector<int>{16, 9}));
  EXPECT_EQ(second->extent_, (std::vector<int>{-1, -1}));
  // The net's data type 2 gives 2 bytes per element.
  EXPECT_EQ(first->elem_size_, 2);
  EXPECT_NE(info.common_block_set->findCommonBlock(nolkllm::NOLK_GPU, 0, 4), nullptr);
}

// A graph-runtime device builds neither a per-graph nor a common set, even with blocks in the
// model.
TEST(LLMNetInfo, OtherDevicesPlanNoBlocks) {
  NetInfo info;
  info.sub_graphs.resize(1);
  BuildRecord record;
  record.device_type = nolkllm::NOLK_GRAPH_RUNTIME;
  NetBuilder net;
  net.subGraph("g", 0).memBlock(4, {0});
  ASSERT_TRUE(nolkllm::planLLMMemory(net.net(), info, record));
  EXPECT_EQ(info.sub_graphs[0].block_set, nullptr);
  EXPECT_EQ(info.common_block_set, nullptr);
}

// Token ids arrive as 4-byte ints whatever the net's data type: in an fp16 net only the blocks holding
// the first sub-graph's inputs get 4-byte elements (private or common), everything else 2.
TEST(LLMNetInfo, InputBlocksOfAnFp16NetHoldFourBytesPerElement) {
  // embed has input layers ids (0) and positions (1) and embed layer 2. Block 0 holds ids and
  // common block 1 holds positions, so both get 4 bytes. Block 2 and body's input block are not
  // inputs of the first graph and get 2.
  NetBuilder net;
  SubGraphBuilder embed = net.subGraph("embed", 5);
  embed.inputLayer("ids", {1, 4});
  embed.inputLayer("positions", {1, 4});
  embed.layer("embed", 26).input("ids", 0, 0).tensor("w0").outputShape({1, 4, 2});
  // Block 0 (64) holds the ids input layer. Block 1 (8) holds the embed layer with id 2.
  embed.output(2).memBlock(64, {0}).memBlock(8, {2});
  SubGraphBuilder body = net.subGraph("body", 6);
  body.inputLayer("x", {1, 4, 2});
  body.memBlock(8, {0});
  net.commonBlock(16, {{5, {1}}}).commonBlock(32, {{6, {0}}});
  NetInfo info;
  BuildRecord record;
  record.runtime_config.data_type = 2;
  const std::string model = net.serialize();
  const std::string& weights = standardWeights();
  record.runtime_config.model_length = model.size();
  record.runtime_config.weights_length = weights.size();
  ASSERT_EQ(nolkllm::createLLMNetInfo({model.data(), weights.data()}, info, record), 0);
  nolkllm::MemBlockSet* first = info.sub_graphs[0].block_set;
  EXPECT_EQ(first->find(nolkllm::NOLK_ARM_CPU, 0)->elem_size_, 4);
  EXPECT_EQ(first->find(nolkllm::NOLK_ARM_CPU, 0)->size_, 64);
  EXPECT_EQ(first->find(nolkllm::NOLK_ARM_CPU, 2)->elem_size_, 2);
  EXPECT_EQ(info.sub_graphs[1].block_set->find(nolkllm::NOLK_ARM_CPU, 0)->elem_size_, 2) << "not a net input";
  EXPECT_EQ(info.common_block_set->findCommonBlock(nolkllm::NOLK_ARM_CPU, 5, 1)->elem_size_, 4);
  EXPECT_EQ(info.common_block_set->findCommonBlock(nolkllm::NOLK_ARM_CPU, 6, 0)->elem_size_, 2);
}

TEST(LLMNetInfo, BlocksOfAnUnsizedDataTypeHoldZeroBytesPerElement) {
  NetInfo info;
  BuildRecord record;
  const std::string model = chainModel().serialize();
  const std::string weights = weightsFile();
  record.runtime_config.model_length = model.size();
  record.runtime_config.weights_length = weights.size();
  // Data type 8 is one the planner gives no element size, so every block records 0.
  record.runtime_config.data_type = 8;
  ASSERT_EQ(nolkllm::createLLMNetInfo({model.data(), weights.data()}, info, record), 0);
  EXPECT_EQ(info.sub_graphs[0].block_set->find(nolkllm::NOLK_ARM_CPU)[0]->elem_size_, 0);
}

// Each layer output becomes a feature map registered under "name:index". Later inputs reuse those
// same objects, so producers and consumers share pointers.
TEST(LLMNetInfo, LayerDescriptionsLinkInputsOutputsAndWeights) {
  NetInfo info;
  BuildRecord record;
  ASSERT_EQ(describe(chainModel().serialize(), info, record), 0);
  const nolkllm::SubGraphInfo& g = info.sub_graphs[0];
  EXPECT_EQ(g.name, "decoder");
  EXPECT_EQ(g.repeat_count, 2);
  EXPECT_EQ(g.input_layer_ids, std::vector<int32_t>{0});
  EXPECT_EQ(g.output_layer_ids, std::vector<int32_t>{2});
  ASSERT_EQ(g.layers.size(), 3u);
  ASSERT_EQ(g.feature_maps.size(), 3u);
  EXPECT_EQ(g.feature_names.size(), 3u);
  const LLMLayerInfo& ids = g.layers[0];
  const LLMLayerInfo& embed = g.layers[1];
  const LLMLayerInfo& norm = g.layers[2];
  // Input layers are given op_type 3.
  EXPECT_EQ(ids.op_type, 3);
  EXPECT_TRUE(ids.inputs.empty());
  ASSERT_EQ(embed.inputs.size(), 1u);
  EXPECT_EQ(embed.inputs[0], ids.outputs[0]);
  EXPECT_EQ(norm.inputs, embed.outputs);
  EXPECT_EQ(g.feature_names.at("embed:0"), embed.outputs[0]);
  // Weights in the order of the layer's tensor list, pointing into the weights region.
  ASSERT_EQ(norm.weights.size(), 2u);
  EXPECT_EQ(norm.weights[0]->name_, "w1");
  EXPECT_EQ(norm.weights[1]->name_, "w2");
  // The checked roles are 500 for a layer's first tensor and 501 for its second.
  EXPECT_EQ(norm.weights[1]->role_, 501);
  EXPECT_EQ(embed.weights[0]->role_, 500);
  // The weights region follows records of any length, so its values need not be aligned.
  auto firstValue = [](const nolkllm::Tensor* t) {
    float v;
    std::memcpy(&v, t->memory_, sizeof(v));
    return v;
  };
  EXPECT_EQ(firstValue(embed.weights[0]), 1.0f);
  EXPECT_EQ(firstValue(norm.weights[1]), 7.0f);
  EXPECT_EQ(norm.id, 2);
  EXPECT_EQ(norm.op_type, 120);
  EXPECT_EQ(norm.input_ids, std::vector<int32_t>{1});
  // Layers point at their graph's block set and at the net's common set, which the net info owns.
  EXPECT_EQ(norm.block_set, g.block_set);
  EXPECT_EQ(norm.common_block_set, info.common_block_set.get());
  EXPECT_EQ(norm.llm_op_index, 0);
  // The kind travels in op_type, so the type string stays empty.
  EXPECT_TRUE(norm.type.empty());
  EXPECT_EQ(norm.attrs.count("output_shape"), 1u);
  const FeatureMap* out = norm.outputs[0];
  EXPECT_EQ(out->name_, "norm");
  EXPECT_EQ(out->id_, 2);
  EXPECT_EQ(out->graph_id_, 0);
  EXPECT_EQ(out->dims_, (std::vector<int>{1, 4, 2}));
  // count_ is the product of the dims, 1 × 4 × 2 = 8. No block is attached while only describing.
  EXPECT_EQ(out->count_, 8);
  EXPECT_EQ(out->memBlock(), nullptr);
}

// A two-output layer: outputs in attribute-key order ("_10" sorts before "_2"), named after top_name
// only when the layer is a listed output, with block ids from top_id.
TEST(LLMNetInfo, MultiOutputLayers) {
  // The same split layer is built twice: once listed as a graph output, which names its outputs
  // after top_name, and once not, which names them all after the layer.
  for (bool listed : {true, false}) {
    NetBuilder net;
    net.dataFormat("NC4HW4");
    SubGraphBuilder g = net.subGraph("split", 4);
    g.inputLayer("x", {1, 6});
    // The four shape keys sort as output_shape, output_shape_10, output_shape_2, pre_output_shape.
    // That sorted order gives outputs 0 to 3 with shapes {1,1}, {1,10}, {1,2}, {1,3}, and top ids
    // 11 to 14 become their ids.
    g.layer("split", 82)
        .input("x", 0, 0)
        .outputShape({1, 1}, "output_shape")
        .outputShape({1, 10}, "output_shape_10")
        .outputShape({1, 2}, "output_shape_2")
        .outputShape({1, 3}, "pre_output_shape")
        .top("a", 11)
        .top("b", 12)
        .top("c", 13)
        .top("d", 14);
    // Later layers find the outputs under their names and output indices.
    const std::string b = listed ? "b" : "split";
    const std::string c = listed ? "c" : "split";
    // tail takes outputs 1 and 2 of split, addressed by their names and top ids 12 and 13.
    g.layer("tail", 13).input(b, 1, 12).input(c, 2, 13).outputShape({});
    if (listed) g.output(1);
    NetInfo info;
    BuildRecord record;
    nolktest::NolkLogLevel level(1);
    nolktest::LogCapture log;
    ASSERT_EQ(describe(net.serialize(), info, record), 0) << log.dump();
    const nolkllm::SubGraphInfo& sg = info.sub_graphs[0];
    const LLMLayerInfo& split = sg.layers[1];
    ASSERT_EQ(split.outputs.size(), 4u);
    const std::vector<std::vector<int>> shapes = {{1, 1}, {1, 10}, {1, 2}, {1, 3}};
    for (int k = 0; k < 4; ++k) {
      const FeatureMap* out = split.outputs[k];
      EXPECT_EQ(out->dims_, shapes[k]) << k;
      EXPECT_EQ(out->id_, 11 + k);
      EXPECT_EQ(out->graph_id_, 4);
      // NC4HW4 from the net settings reaches every output as format 1.
      EXPECT_EQ(out->data_format_, 1);
      const std::string name = listed ? std::string(1, static_cast<char>('a' + k)) : "split";
      EXPECT_EQ(out->name_, name) << k;
      EXPECT_EQ(sg.feature_names.at(name + ":" + std::to_string(k)), out);
    }
    // A "Got the output feature name" line appears once per output, and only when the layer is
    // listed.
    EXPECT_EQ(log.count("Got the output feature name: ["), listed ? 4 : 0);
    EXPECT_EQ(sg.layers[2].inputs, (std::vector<FeatureMap*>{split.outputs[1], split.outputs[2]}));
    // A shapeless output counts one element.
    EXPECT_EQ(sg.layers[2].outputs[0]->count_, 1);
  }
}

// The layer has a bottom name and index but no bottom id, so no input is looked up and no error is
// raised.
TEST(LLMNetInfo, AnEmptyBottomIdMeansNoInputs) {
  NetBuilder net;
  SubGraphBuilder g = net.subGraph("g", 0);
  g.layer("rope", 121).outputShape({2});
  g.param().mutable_layer(0)->add_bottom_name("nowhere");
  g.param().mutable_layer(0)->add_bottom_index(0);
  NetInfo info;
  BuildRecord record;
  ASSERT_EQ(describe(net.serialize(), info, record), 0);
  EXPECT_TRUE(info.sub_graphs[0].layers[0].inputs.empty());
}

// Each malformed model ends the build with 300 after its messages, through the exported API.
TEST(LLMNetInfo, MalformedModelsGive300) {
  struct Case {
    const char* name;
    std::function<std::string()> model;
    std::vector<std::string> messages;
  };
  // Returns a generator that copies fill. Each case can then be kept in the array and serialized
  // later on top of a graph whose input x has id 0.
  auto withLayer = [](const std::function<void(SubGraphBuilder&)>& fill) {
    return [fill] {
      NetBuilder net;
      SubGraphBuilder g = net.subGraph("g", 0);
      g.inputLayer("x", {1, 4});
      fill(g);
      return net.serialize();
    };
  };
  // Every case ends in 300 with exactly one "Create netinfo failed." line. The messages listed for
  // each case must each appear exactly once.
  const Case cases[] = {
      {"missing input key", withLayer([](SubGraphBuilder& g) { g.layer("l", 13).input("y", 0, 0).outputShape({1}); }),
       {kNetPrefix + "createTensorForLayer() --- Cannot find [y] in feature names.",
        kNetPrefix + "createSubGraphs() --- Create tensors failed.", kBuildPrefix + "Create netinfo failed."}},
      {"second output of a one-output layer",
       withLayer([](SubGraphBuilder& g) { g.layer("l", 13).input("x", 1, 0).outputShape({1}); }),
       {kNetPrefix + "createTensorForLayer() --- Cannot find [x] in feature names."}},
      {"input from a later layer", withLayer([](SubGraphBuilder& g) {
         // Layers are described in order, so b is not yet registered when a asks for it.
         g.layer("a", 13).input("b", 0, 2).outputShape({1});
         g.layer("b", 13).input("x", 0, 0).outputShape({1});
       }),
       {kNetPrefix + "createTensorForLayer() --- Cannot find [b] in feature names."}},
      {"unknown tensor", withLayer([](SubGraphBuilder& g) { g.layer("l", 1).tensor("w0").tensor("bias"); }),
       {kNetPrefix + "createTensorForLayer() --- tensor name [bias] is not int tensor_map.",
        kNetPrefix + "createSubGraphs() --- Create tensors failed."}},
      {"output shape not a list", withLayer([](SubGraphBuilder& g) {
         // An integer attribute is not a list of shapes.
         g.layer("l", 13).attr("output_shape", nolktest::intAttr(4));
       }),
       {kNetPrefix + "createTensorForLayer() --- Attribute [output_shape] of layer [l] holds no shape."}},
      {"output shape list without shapes", withLayer([](SubGraphBuilder& g) {
         g.layer("l", 13).attr("output_shape", nolktest::intsAttr({1, 4}));
       }),
       {kNetPrefix + "createTensorForLayer() --- Attribute [output_shape] of layer [l] holds no shape."}},
      {"too few top ids", withLayer([](SubGraphBuilder& g) {
         // Two output shapes but only one top id.
         g.layer("l", 82).outputShape({1}).outputShape({1}, "output_shape_1").top("a", 3);
       }),
       {kNetPrefix + "createTensorForLayer() --- Layer [l] has 2 outputs but names or ids for fewer."}},
      {"too few top names for a listed layer", withLayer([](SubGraphBuilder& g) {
         g.layer("l", 82).outputShape({1}).outputShape({1}, "output_shape_1").top("a", 3);
         // The ids are now complete, but a listed layer also needs a name per output, and it has
         // one.
         g.param().mutable_layer(1)->add_top_id(4);
         g.output(1);
       }),
       {kNetPrefix + "createTensorForLayer() --- Layer [l] has 2 outputs but names or ids for fewer."}},
      {"too few bottom indices", withLayer([](SubGraphBuilder& g) {
         g.layer("l", 13).input("x", 0, 0).outputShape({1});
         // An extra bottom name without a matching index gives two names against one index.
         g.param().mutable_layer(1)->add_bottom_name("x");
       }),
       {kNetPrefix + "createTensorForLayer() --- Layer [l] has 2 inputs but 1 input indices."}},
      {"negative block size", [] {
         NetBuilder net;
         net.subGraph("g", 0).memBlock(-8, {0});
         return net.serialize();
       },
       {kNetPrefix + "planLLMMemory() --- mem_size [-8] of block 0 is invalid.", kBuildPrefix + "Create netinfo failed."}},
      {"not a model description", [] { return std::string("\x0a\xff\xff\xff\xff\x0f", 6); },
       {kNetPrefix + "createMultiNetInfo() --- proto model parse failed.", kBuildPrefix + "Create netinfo failed."}},
      // Limits checked before anything is created: repetitions without weights, blocks larger than
      // 16 M elements that their feature maps cannot use.
      {"repeat count beyond the weights", [] {
         NetBuilder net = chainModel();
         // chainModel's weights cover two repetitions, so three are refused.
         net.net().mutable_sub_graph(0)->set_repeat_count(3);
         return net.serialize();
       },
       {kLimitsPrefix + "repeat count 3 of graph [decoder] exceeds the 2 repetitions its weights describe."}},
      {"sub-graph block beyond its feature maps", withLayer([](SubGraphBuilder& g) { g.memBlock((1 << 24) + 1, {0}); }),
       {kLimitsPrefix + "mem_size [16777217] of graph block 0 exceeds the 16777216 elements its feature maps can use."}},
      {"common block beyond its feature maps", [] {
         NetBuilder net = chainModel();
         // chainModel already has common block 0, so this one is reported as block 1.
         net.commonBlock(1 << 30, {{0, {1}}});
         return net.serialize();
       },
       {kLimitsPrefix + "mem_size [1073741824] of common block 1 exceeds the 16777216 elements its feature maps can "
                        "use."}},
  };
  // createNeuralNetwork reads the model and weights from paths, so both are written to scratch
  // files.
  const std::string weights = nolktest::writeScratchFile("net_weights.bin", weightsFile());
  const char* weights_files[] = {weights.c_str()};
  for (const Case& c : cases) {
    const std::string model = nolktest::writeScratchFile("net_model.pb", c.model());
    nolkllm::NolkBuildConfig config;
    config.netspace_type = 1;
    config.llm_model_file = model.c_str();
    config.llm_weights_files = weights_files;
    config.llm_weights_num = 1;
    config.log_level = 4;
    nolktest::NolkLogLevel level(3);
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    EXPECT_EQ(instance.createNeuralNetwork(config), 300) << c.name << "\n" << log.dump();
    for (const std::string& message : c.messages) EXPECT_EQ(log.count(message), 1) << c.name << "\n" << log.dump();
    EXPECT_EQ(log.count("Create netinfo failed."), 1) << c.name;
    // The build stops at the net description, before netspace initialisation is reached.
    EXPECT_EQ(log.count("multi netspace init failed."), 0) << c.name;
  }
}

// An empty file parses to a description without sub-graphs: nothing is planned and nothing refused.
TEST(LLMNetInfo, AnEmptyDescriptionHasNoSubGraphs) {
  NetInfo info;
  BuildRecord record;
  nolktest::LogCapture log;
  // The empty description builds with no error and an empty common set.
  EXPECT_EQ(describe(std::string(), info, record), 0) << log.dump();
  EXPECT_TRUE(info.sub_graphs.empty());
  EXPECT_TRUE(info.sub_graph_block_sets.empty());
  ASSERT_NE(info.common_block_set, nullptr);
  EXPECT_TRUE(info.common_block_set->empty());
  EXPECT_TRUE(info.layers_built);
  EXPECT_FALSE(log.containsError()) << log.dump();
}

TEST(LLMNetInfo, AMalformedWeightsFileGives300) {
  NetInfo info;
  BuildRecord record;
  nolktest::LogCapture log;
  // A five-byte weights file cannot hold the standard tensors, so the description fails with 300
  // and no table data.
  EXPECT_EQ(describe(chainModel().serialize(), info, record, "short"), 300);
  EXPECT_EQ(log.count(kBuildPrefix + "Create netinfo failed."), 1) << log.dump();
  EXPECT_EQ(info.table_data, nullptr);
}

// A complete description builds; an LLM net never takes the DSP road, the probe falls back to the CPU.
TEST(LLMNetInfo, ACompleteDescriptionBuildsOnTheCpu) {
  const std::string model = nolktest::writeScratchFile("net_model_ok.pb", chainModel().serialize());
  const std::string weights = nolktest::writeScratchFile("net_weights_ok.bin", weightsFile());
  const char* weights_files[] = {weights.c_str()};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.llm_model_file = model.c_str();
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  config.log_level = 3;
  config.device_type = 4;  // no DSP road for LLM nets: the probe falls back to the CPU
  nolktest::NolkLogLevel level(3);
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  EXPECT_EQ(instance.createNeuralNetwork(config), 0) << log.dump();
  // The device probe logs its fallback exactly once and no DSP net is mentioned.
  EXPECT_EQ(log.count("Check runtime failed, use NOLK_ARM_CPU instead."), 1) << log.dump();
  EXPECT_EQ(log.count("multi netspace init failed."), 0) << log.dump();
  EXPECT_EQ(log.count("dsp_net"), 0);
}

}  // namespace
