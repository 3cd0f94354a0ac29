/*
 * Builds the two-layer lite model and a spy runtime that stands in for devices 1, 5 and 6 in the
 * classic net tests. setSpyResults stores per-layer forward results and a graph result in
 * file-level state. Each time the registered creator builds a runtime, it copies that state into
 * the new SpyRuntime and remembers it as the last spy. Settings must therefore be set before the
 * net space that creates the runtime. The spy's operators share the runtime's counts, so every
 * forward and resize lands in one place.
 */
#include "tests/inference/core/classic/classic_fixture.h"

#include <mutex>

namespace classictest {

nolktest::LiteModelBuilder& twoLayerNet(nolktest::LiteModelBuilder& b) {
  b.framework("onnx").dataType(4).weights(1, {1, 2, 3, 4, 5, 6, 7, 8}).tensorDataLen(8);
  b.inputIds({0}).outputIds({1});
  nolktest::LiteLayerDef data;
  data.name = "data";
  data.type = "DataInput";
  data.outputs = {{1, 3, 4, 4}};
  b.addLayer(data);
  nolktest::LiteLayerDef conv;
  conv.name = "conv";
  conv.type = "Conv2D";
  conv.id = 1;
  conv.bottom_name = {"data"};
  conv.bottom_index = {0};
  conv.input_ids = {0};
  // Weight 0 reads from byte 0 and the bias reads from byte 4, so the two tensors split the 8
  // weight bytes between them.
  conv.weight_ids = {0, 1};
  conv.outputs = {{1, 2, 4, 4}};
  b.addLayer(conv);
  nolktest::LiteTensorDef weight;
  weight.dims = {2, 3, 1, 1};
  weight.data_type = 4;
  b.addTensor(weight);
  nolktest::LiteTensorDef bias;
  bias.dims = {2};
  bias.data_offset = 4;
  b.addTensor(bias);
  // 48 and 32 are the element counts of the two layer outputs: 1*3*4*4 and 1*2*4*4.
  b.addMemBlock({48, {0}}).addMemBlock({32, {1}});
  return b;
}

namespace {

// Not owned here; it only points at the newest spy, and whoever created that spy deletes it.
SpyRuntime* last_spy = nullptr;
std::map<std::string, int> spy_results;
int spy_graph_result = 0;

class SpyCreator : public nolkllm::RuntimeCreator {
 public:
  // The settings are copied into the spy here, so a later setSpyResults changes only spies created
  // after it.
  nolkllm::Runtime* create(const nolkllm::RuntimeConfig&) const override {
    last_spy = new SpyRuntime();
    last_spy->results = spy_results;
    last_spy->graph_result = spy_graph_result;
    return last_spy;
  }
};

}  // namespace

nolkllm::Operator* SpyRuntime::create(std::vector<nolkllm::FeatureMap*>& inputs,
                                      std::vector<nolkllm::FeatureMap*>& outputs,
                                      std::vector<nolkllm::Tensor*>& weights, nolkllm::LayerInfo* info) {
  created.push_back(info->name);
  seen_inputs = inputs;
  seen_outputs = outputs;
  seen_weights = weights;
  auto it = results.find(info->name);
  // A layer missing from results forwards 0. Every operator gets a pointer to the runtime's own
  // counts, so the operators must not outlive the runtime.
  return new SpyOperator(this, info->name, it == results.end() ? 0 : it->second, &counts);
}

SpyRuntime* lastSpy() { return last_spy; }

void setSpyResults(std::map<std::string, int> results, int graph_result) {
  spy_results = std::move(results);
  spy_graph_result = graph_result;
}

void registerSpyRuntime() {
  static std::once_flag once;
  // The creator is static because the registry keeps its address; call_once keeps repeated calls
  // from inserting it twice.
  std::call_once(once, [] {
    static SpyCreator creator;
    for (int device : {1, 5, 6}) nolkllm::insertNolkRuntimeCreator(static_cast<nolkllm::NOLKDeviceType>(device), &creator);
  });
}

nolkllm::BuildRecord record(uint32_t device_type, const char* output_format) {
  nolkllm::BuildRecord r;
  r.device_type = device_type;
  r.output_format = output_format;
  return r;
}

}  // namespace classictest
