// A runtime double for the engine-core tests: records which operations ran and hands out fake operators
// whose validity and scratch requests the test chooses.
#pragma once

#include <string>
#include <vector>

#include "inference/core/intermediate_buffer.h"
#include "inference/core/layer.h"
#include "inference/core/runtime.h"

namespace nolktest {

// Operator whose resize and forward both return the result chosen at construction. It raises a
// caller-owned counter when destroyed, so a test can see when a layer frees it. The accessors read
// back the protected copies of the runtime settings that the base constructor fills.
class FakeOperator : public nolkllm::Operator {
 public:
  // valid_ is assigned after the base constructor has run, so the test's choice replaces whatever
  // the base set. Scratch is requested only for a nonzero size and only when the base took a
  // buffer from a runtime. With a null runtime, the 16-byte request in the layer test is therefore
  // skipped.
  FakeOperator(nolkllm::Runtime* runtime, bool valid, size_t scratch_bytes, int result, int* destroyed)
      : Operator(runtime), result_(result), destroyed_(destroyed) {
    valid_ = valid;
    if (scratch_bytes > 0 && intermediate_buffer_ != nullptr) {
      // The slot is this operator's own field, so the operator must stay at one address until the
      // buffer fills the slot at finishRequestMemory or clears it at releaseAllBuffer.
      intermediate_buffer_->requestMemory(&scratch_, scratch_bytes, nolkllm::storeScratchPointer);
    }
  }
  ~FakeOperator() override {
    // A null counter means the test does not count destructions.
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  int resize() override { return result_; }
  int forward() override { return result_; }
  int reserved() override { return 0; }

  // Holds the region storeScratchPointer delivers. It is null until planning finishes and null
  // again after the buffer is released.
  void* scratch_ = nullptr;
  // The base's copies of the runtime settings.
  int frameworkId() const { return framework_id_; }
  int dataFormat() const { return data_format_; }
  int dataType() const { return data_type_; }
  bool dotprod() const { return neon_dotprod_; }
  int opIndex() const { return llm_op_index_; }
  nolkllm::IntermediateBuffer* buffer() const { return intermediate_buffer_; }

 private:
  int result_;
  int* destroyed_;
};

// Runtime double that records prepare, beginForward, endForward and each create, tagged with the
// layer name, into calls in the order they ran. The graph, copy and memory-block methods do
// nothing and report 0.
class FakeRuntime : public nolkllm::Runtime {
 public:
  // kNull makes create return no operator. kValid and kInvalid decide the valid flag of the
  // operator it hands out.
  enum class Make { kNull, kValid, kInvalid };

  void prepare() override { calls.push_back("prepare"); }
  void beginForward() override { calls.push_back("beginForward"); }
  void endForward() override { calls.push_back("endForward"); }
  int forwardGraph(nolkllm::FeatureMapByName&, nolkllm::FeatureMapByName&) override { return 0; }
  int copyBufferToDevice(const void*, size_t, bool, nolkllm::FeatureMap*, std::vector<int>*, int) override {
    return 0;
  }
  int copyBufferToHost(nolkllm::FeatureMap*, void*, int, int, int) override { return 0; }
  int allocMemBlocks(nolkllm::MemBlockSet*) override { return 0; }
  int releaseMemBlocks(nolkllm::MemBlockSet*) override { return 0; }
  using Runtime::create;
  nolkllm::Operator* create(std::vector<nolkllm::FeatureMap*>& inputs, std::vector<nolkllm::FeatureMap*>& outputs,
                            std::vector<nolkllm::Tensor*>& weights, nolkllm::LayerInfo* info) override {
    calls.push_back("create " + info->name);
    // These copies of the pointer lists let a test check exactly which feature maps and weights
    // the layer passed in.
    seen_inputs = inputs;
    seen_outputs = outputs;
    seen_weights = weights;
    if (make == Make::kNull) return nullptr;
    // The caller takes ownership. The layer tests show the layer deleting it, which raises
    // destroyed.
    return new FakeOperator(this, make == Make::kValid, scratch_bytes, op_result, &destroyed);
  }
  bool isInitialized() override { return true; }

  Make make = Make::kValid;
  size_t scratch_bytes = 0;
  int op_result = 0;
  // Counts destructions of operators this runtime created.
  int destroyed = 0;
  std::vector<std::string> calls;
  std::vector<nolkllm::FeatureMap*> seen_inputs;
  std::vector<nolkllm::FeatureMap*> seen_outputs;
  std::vector<nolkllm::Tensor*> seen_weights;
};

}  // namespace nolktest
