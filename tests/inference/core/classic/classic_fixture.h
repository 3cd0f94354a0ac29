// Lite models and a spy runtime for the classic net tests. The spy runtime is registered for device
// types 1, 5 and 6, which have no runtime of their own, so a build record naming one of them gets it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "inference/core/net.h"
#include "tests/inference/core/fake_runtime.h"
#include "tests/support/lite_model/lite_model_builder.h"

namespace classictest {

// data (DataInput, 1x3x4x4) -> conv (weights 0 and 1, 1x2x4x4); input layer 0, output layer 1;
// weights kind 1 of 8 bytes 1..8; one CPU block per layer.
nolktest::LiteModelBuilder& twoLayerNet(nolktest::LiteModelBuilder& b);

struct SpyCounts {
  std::vector<std::string> forwards;  // layer names in call order
  int resizes = 0;
  int planned_resizes = 0;  // resizes while the intermediate buffer was planning
  std::vector<std::string> resize_failures;  // layers whose resize fails
};

// An operator whose forward fails when its layer is listed in the runtime's forward failures.
class SpyOperator : public nolkllm::Operator {
 public:
  SpyOperator(nolkllm::Runtime* runtime, std::string name, int forward_result, SpyCounts* counts)
      : Operator(runtime), name_(std::move(name)), forward_result_(forward_result), counts_(counts) {
    valid_ = true;
  }
  int resize() override {
    ++counts_->resizes;
    if (intermediate_buffer_->requesting()) ++counts_->planned_resizes;
    for (const std::string& name : counts_->resize_failures) {
      if (name == name_) return -1;
    }
    return 0;
  }
  int forward() override {
    counts_->forwards.push_back(name_);
    return forward_result_;
  }
  int reserved() override { return 0; }

 private:
  std::string name_;
  int forward_result_;
  SpyCounts* counts_;
};

class SpyRuntime : public nolktest::FakeRuntime {
 public:
  using FakeRuntime::create;
  nolkllm::Operator* create(std::vector<nolkllm::FeatureMap*>& inputs, std::vector<nolkllm::FeatureMap*>& outputs,
                            std::vector<nolkllm::Tensor*>& weights, nolkllm::LayerInfo* info) override;
  void beginForward() override { ++begins; }
  void endForward() override { ++ends; }
  void beginLayer(const std::string& name) override { layer_events.push_back("begin " + name); }
  void endLayer(const std::string& name) override { layer_events.push_back("end " + name); }
  int forwardGraph(nolkllm::FeatureMapByName&, nolkllm::FeatureMapByName&) override {
    ++graph_runs;
    return graph_result;
  }
  int allocMemBlocks(nolkllm::MemBlockSet*) override {
    ++allocs;
    return 0;
  }

  std::map<std::string, int> results;  // forward result by layer name (default 0)
  SpyCounts counts;
  std::vector<std::string> created;
  std::vector<std::string> layer_events;  // "begin <layer>" and "end <layer>" in call order
  int begins = 0;
  int ends = 0;
  int graph_runs = 0;
  int graph_result = 0;
  int allocs = 0;
};

// The runtime of the last net space (or probe) created for devices 1, 5 and 6; the spy stays owned by
// whoever created it.
SpyRuntime* lastSpy();
// Settings every new spy starts with.
void setSpyResults(std::map<std::string, int> results, int graph_result = 0);
// Registers the spy's creator (once per process).
void registerSpyRuntime();

nolkllm::BuildRecord record(uint32_t device_type, const char* output_format = "NCHW");

}  // namespace classictest
