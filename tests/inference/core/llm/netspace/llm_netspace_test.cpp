// The LLM net space built from a description with test operators on the CPU runtime: sub-graph
// layout in the shared region, repetitions, the input-layer rule and the failure paths.
#include "inference/core/llm/llm_netspace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inference/core/intermediate_buffer.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "tests/inference/core/llm/netspace/llm_test_ops.h"
#include "tests/support/llm_fixture/net_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using nolkllm::MultiNetSpace;
using nolktest::BuiltMultiNet;
using nolktest::NetBuilder;
using nolktest::SubGraphBuilder;

const std::string kGraphPrefix = "File: inference/core/llm/sub_graph.cpp, Func: ";
const std::string kLayerPrefix = "File: inference/core/llm/llm_layer.cpp, Func: ";

// Counts the ends of forward passes through the runtime's profiler.
class CountingProfiler : public nolkllm::TimeProfiling {
 public:
  void start(const std::string&) override {}
  void stop(const std::string&) override {}
  void printTimeProfiling() override { ++ends; }
  int ends = 0;
};

// The block sub-graph gets a second private block, so its total differs from the others'.
TEST(MultiNetSpace, EverySubGraphLaysItsBlocksOutFromTheRegionStart) {
  NetBuilder model = nolktest::threeGraphModel();
  model.net().mutable_sub_graph(1)->mutable_mem_block(0)->clear_layer_ids();
  model.net().mutable_sub_graph(1)->mutable_mem_block(0)->add_layer_ids(9);
  SubGraphBuilder(model.net().mutable_sub_graph(1)).memBlock(4, {1});
  BuiltMultiNet b(model);
  ASSERT_TRUE(b.ok);
  struct Step {
    int t;
    size_t region;  // the largest sub-graph: the block's two blocks, each rounded up to 16 bytes
    size_t second_block;
  };
  for (const Step& s : {Step{4, 16 + 16, 16}, Step{9, 16 + 48, 16}, Step{2, 16 + 16, 16}}) {
    ASSERT_TRUE(b.setTokens(s.t));
    ASSERT_NE(b.net->region(), nullptr);
    EXPECT_EQ(b.net->regionSize(), s.region) << s.t;
    for (const auto& graph : b.net->subGraphs()) {
      EXPECT_EQ(graph->blockSet()->find(nolkllm::NOLK_ARM_CPU)[0]->data_, b.net->region()) << graph->name();
    }
    const auto blocks = b.net->subGraphs()[1]->blockSet()->find(nolkllm::NOLK_ARM_CPU);
    EXPECT_EQ(static_cast<const char*>(blocks[1]->data_) - static_cast<const char*>(b.net->region()),
              static_cast<ptrdiff_t>(s.second_block)) << s.t;
    EXPECT_TRUE(b.net->forward());
  }
}

TEST(MultiNetSpace, NothingRunsBeforeInit) {
  MultiNetSpace net;
  nolktest::LogCapture log;
  std::vector<int> dims{1, 4};
  EXPECT_FALSE(net.forward());
  EXPECT_FALSE(net.resizeMemBlock(nullptr, dims, true));
  EXPECT_EQ(log.count("File: inference/core/llm/llm_netspace.cpp, Func: forward() --- NetSpace invalid!"), 1)
      << log.dump();
  EXPECT_EQ(log.count("File: inference/core/llm/llm_netspace.cpp, Func: resizeMemBlock() --- NetSpace invalid!"), 1)
      << log.dump();
}

TEST(MultiNetSpace, RepeatCountGivesOneOperatorPerRepetitionAndZeroGivesNone) {
  for (int repeat : {0, 1, 3}) {
    BuiltMultiNet b(nolktest::threeGraphModel(repeat));
    ASSERT_TRUE(b.ok) << repeat;
    const auto& block = b.net->subGraphs()[1];
    ASSERT_EQ(block->layers().size(), 2u) << "the input layer gets no LLMLayer";
    for (const auto& layer : block->layers()) EXPECT_EQ(layer->ops().size(), static_cast<size_t>(repeat));
    ASSERT_TRUE(b.setTokens(nolktest::kPlannedTokens));
    EXPECT_TRUE(b.net->forward()) << repeat;
  }
}

TEST(MultiNetSpace, OpIndexPastTheOperatorsFails) {
  BuiltMultiNet b(nolktest::threeGraphModel());
  ASSERT_TRUE(b.ok);
  const auto& layer = b.net->subGraphs()[1]->layers()[0];
  for (int index : {3, -1}) {
    nolktest::LogCapture log;
    layer->setOpIndex(index);
    EXPECT_EQ(layer->forward(), -2);
    EXPECT_EQ(log.count(kLayerPrefix + "forward() --- op index [" + std::to_string(index) +
                        "] is out of op_list size"), 1) << log.dump();
  }
}

TEST(MultiNetSpace, AForwardFailingAtRepetitionTwoStillEndsTheProfiler) {
  NetBuilder model = nolktest::threeGraphModel(3, nolktest::kFailingOp);
  (*model.net().mutable_sub_graph(1)->mutable_layer(1)->mutable_attr())["fail_forward_at"] = nolktest::intAttr(2);
  BuiltMultiNet b(model);
  ASSERT_TRUE(b.ok);
  auto* runtime = static_cast<nolkllm::CPURuntime*>(b.net->runtime().get());
  auto profiler = std::make_shared<CountingProfiler>();
  runtime->time_profiling_ = profiler;
  ASSERT_TRUE(b.setTokens(4));
  EXPECT_FALSE(b.net->forward());
  EXPECT_EQ(profiler->ends, 1);
}

TEST(MultiNetSpace, AResizeFailingAtRepetitionTwoNamesItAndReleasesTheScratch) {
  NetBuilder model = nolktest::threeGraphModel(3, nolktest::kFailingOp);
  (*model.net().mutable_sub_graph(1)->mutable_layer(1)->mutable_attr())["fail_resize_at"] = nolktest::intAttr(2);
  BuiltMultiNet b(model);
  ASSERT_TRUE(b.ok);
  nolktest::LogCapture log;
  EXPECT_FALSE(b.setTokens(4));
  EXPECT_EQ(log.count(kLayerPrefix + "resize() --- layer [add], op_index = 2 resize failed."), 1) << log.dump();
  EXPECT_EQ(log.count(kGraphPrefix + "resize() --- layer: add resize failed."), 1) << log.dump();
  EXPECT_FALSE(b.net->runtime()->intermediateBuffer()->requesting());
  // The blocks lost their memory: the net refuses to run until a resize succeeds.
  EXPECT_FALSE(b.net->forward());
}

TEST(MultiNetSpace, InvalidSubGraphsAreRefused) {
  struct Case {
    const char* name;
    void (*edit)(NetBuilder&);
    std::string message;
  };
  const Case cases[] = {
      {"negative repeat count", [](NetBuilder& n) { n.net().mutable_sub_graph(1)->set_repeat_count(-1); },
       "SubGraph() --- repeat count -1 of graph [block] is negative."},
      {"input position past the layers", [](NetBuilder& n) { n.net().mutable_sub_graph(1)->set_input_layer_id(0, 7); },
       "SubGraph() --- input layer position 7 of graph [block] names no layer with an output."},
      {"output position past the layers", [](NetBuilder& n) { n.net().mutable_sub_graph(2)->add_output_layer_id(-2); },
       "SubGraph() --- output layer position -2 of graph [head] names no layer."},
      // An op-type-3 layer that is not listed as an input needs an operator, and none exists for 3.
      {"unlisted input layer", [](NetBuilder& n) { n.net().mutable_sub_graph(1)->clear_input_layer_id(); },
       "SubGraph() --- Create layer [hidden] failed."},
      {"no private block", [](NetBuilder& n) { n.net().mutable_sub_graph(2)->clear_mem_block(); },
       "SubGraph() --- graph [head] has no memory block of its own."},
  };
  for (const Case& c : cases) {
    NetBuilder model = nolktest::threeGraphModel();
    c.edit(model);
    nolktest::LogCapture log;
    BuiltMultiNet b(model);
    EXPECT_FALSE(b.ok) << c.name;
    EXPECT_EQ(log.count(kGraphPrefix + c.message), 1) << c.name << "\n" << log.dump();
    EXPECT_EQ(log.count("create graph ["), 1) << c.name << "\n" << log.dump();
  }
}

// The weight tensors read the weights file where it lies, so the runtime keeps the region in place
// rather than holding a second, unread copy, even when the build record asks for a copy.
TEST(MultiNetSpace, TheWeightsRegionIsHeldOnceWhateverTheRecordAsks) {
  for (bool keep_model : {true, false}) {
    BuiltMultiNet b(nolktest::threeGraphModel(), keep_model);
    ASSERT_TRUE(b.ok) << keep_model;
    auto* runtime = static_cast<nolkllm::CPURuntime*>(b.net->runtime().get());
    const char* base = static_cast<const char*>(runtime->weight_base_);
    EXPECT_TRUE(runtime->weights_in_place_) << keep_model;
    EXPECT_TRUE(base >= b.weights.data() && base < b.weights.data() + b.weights.size()) << keep_model;
  }
}

// A name listed twice keeps its first feature map; the sub-graph stays valid.
TEST(MultiNetSpace, DuplicateGraphInputsAndOutputsAreLoggedAndKept) {
  NetBuilder model = nolktest::threeGraphModel();
  model.net().mutable_sub_graph(0)->add_input_layer_id(0);
  model.net().mutable_sub_graph(2)->add_output_layer_id(1);
  nolktest::LogCapture log;
  BuiltMultiNet b(model);
  ASSERT_TRUE(b.ok) << log.dump();
  EXPECT_EQ(log.count(kGraphPrefix + "SubGraph() --- Insert graph input feature: ids failed."), 1) << log.dump();
  EXPECT_EQ(log.count(kGraphPrefix + "SubGraph() --- Insert graph output feature: logits failed."), 1) << log.dump();
  const std::string init = "File: inference/core/llm/llm_netspace.cpp, Func: init() --- ";
  EXPECT_EQ(log.count(init + "Insert input feature: ids failed."), 1) << log.dump();
  EXPECT_EQ(log.count(init + "Insert output feature: logits failed."), 1) << log.dump();
  EXPECT_NE(b.net->getInputTensor("ids"), nullptr);
  EXPECT_NE(b.net->getOutputTensor("logits"), nullptr);
}

// Two input positions put the runtime into one-by-one allocation; the region stays the net space's
// own and is freed once (the sanitizer build checks) across several resizes and the destruction.
TEST(MultiNetSpace, TwoInputPositionsResizeAndDestroyCleanly) {
  NetBuilder model = nolktest::threeGraphModel();
  SubGraphBuilder embed(model.net().mutable_sub_graph(0));
  embed.inputLayer("mask", {1, 4});
  embed.param().mutable_mem_block(0)->add_layer_ids(2);
  BuiltMultiNet b(model);
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(static_cast<nolkllm::CPURuntime*>(b.net->runtime().get())->divided_alloc_);
  for (int t : {4, 8, 3, 8}) {
    ASSERT_TRUE(b.setTokens(t)) << t;
    EXPECT_TRUE(b.net->forward()) << t;
  }
  b.net.reset();
}

TEST(MultiNetSpace, ReleaseFeatureMapKeepsTheMemory) {
  BuiltMultiNet b(nolktest::threeGraphModel());
  ASSERT_TRUE(b.ok);
  ASSERT_TRUE(b.setTokens(4));
  const void* region = b.net->region();
  b.net->releaseFeatureMap();
  EXPECT_EQ(b.net->region(), region);
  EXPECT_TRUE(b.net->forward());
}

// One-by-one allocation keeps the memory-option blocks' sizes: the resized input's block the new count,
// the others their current size; a runtime allocating all in one records nothing.
TEST(RecordMemBlockSizes, RecordsOnlyInOneByOneMode) {
  for (bool multi : {false, true}) {
    nolkllm::CPURuntime runtime;
    nolkllm::MemBlockSet set;
    auto* ids = new nolkllm::CPUMemBlock(0);
    auto* mask = new nolkllm::CPUMemBlock(1);
    ids->size_ = 4;
    mask->size_ = 5;
    set.insert(nolkllm::NOLK_ARM_CPU, ids);
    set.insert(nolkllm::NOLK_ARM_CPU, mask);
    set.mapInsert(nolkllm::NOLK_ARM_CPU, 0, ids);
    set.mapInsert(nolkllm::NOLK_ARM_CPU, 2, mask);
    runtime.setMemoryOption(multi, {0, 2});
    nolkllm::recordMemBlockSizes(&runtime, &set, nolkllm::NOLK_ARM_CPU, {1, -6}, 0);
    if (!multi) {
      EXPECT_TRUE(runtime.recorded_memblock_sizes.empty());
      continue;
    }
    EXPECT_EQ(runtime.resized_layer_id_, 0);
    EXPECT_EQ(runtime.recorded_memblock_sizes, (std::map<int, int>{{0, 6}, {2, 5}}));
  }
}

}  // namespace
