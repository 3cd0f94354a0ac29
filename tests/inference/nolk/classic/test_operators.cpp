/*
 * Provides the test operators and registers their creators with the CPU runtime, one creator for
 * each of the four test op types. When the runtime asks a TestCreator for an operator, it passes
 * the layer's first input, output and weight to a TestOperator. resize gives the output the
 * input's shape and, while the intermediate buffer is planning, requests scratch memory; forward
 * then fills the output from the input. Every operator records its resizes, forwards and
 * destruction in one process-wide OpCounts, which the tests read.
 */
#include "tests/inference/nolk/classic/test_operators.h"

#include <mutex>

#include "inference/core/intermediate_buffer.h"
#include "inference/core/layer.h"
#include "inference/core/mem_block.h"
#include "inference/runtime/cpu/cpu_runtime.h"

namespace classictest {

namespace {

using nolkllm::FeatureMap;

class TestOperator : public nolkllm::Operator {
 public:
  TestOperator(nolkllm::Runtime* runtime, int op_type, FeatureMap* in, FeatureMap* out, nolkllm::Tensor* weight)
      : Operator(runtime), op_type_(op_type), in_(in), out_(out), weight_(weight) {
    // The operator is invalid without an input or an output; only kAddWeightOp also needs a
    // weight.
    valid_ = in_ != nullptr && out_ != nullptr && (op_type != kAddWeightOp || weight_ != nullptr);
  }
  ~TestOperator() override { ++opCounts().destroyed; }

  int resize() override {
    ++opCounts().resizes;
    out_->dims_ = in_->dims_;
    // count_ is the product of the dims, so {1,2,3,4} gives 24.
    out_->count_ = static_cast<int>(nolkllm::elementCount(in_->dims_));
    // A missing or unresizable output block fails here, before any scratch is requested.
    if (out_->memBlock() == nullptr || !out_->memBlock()->resize(out_->dims_, out_->data_format_)) return -1;
    // The narrow op refuses only after its output is sized, for example for a 4-D input {1,1,2,5}.
    if (op_type_ == kNarrowOp && in_->dims_.size() == 4 && in_->dims_[3] > 4) return -1;
    if (intermediate_buffer_->requesting()) {
      ++opCounts().planned_resizes;
      if (op_type_ == kDoubleOp || op_type_ == kNarrowOp) {
        // The size follows the output block's layout for its data format, so scratch covers all
        // that forward writes.
        scratch_bytes_ = elements() * sizeof(float);
        // The buffer gets the address of scratch_; until it fills it, scratch_ stays null and
        // forward refuses.
        intermediate_buffer_->requestMemory(&scratch_, scratch_bytes_, nolkllm::storeScratchPointer);
      }
    }
    return 0;
  }

  int forward() override {
    // The name is recorded before the fail op returns, so a failing forward still shows in
    // forwards.
    opCounts().forwards.push_back(out_->name_);
    if (op_type_ == kFailOp) return -1;
    const size_t n = elements();
    const auto* in = static_cast<const float*>(in_->memBlock()->data_);
    auto* out = static_cast<float*>(out_->memBlock()->data_);
    if (in == nullptr || out == nullptr) return -1;
    if (op_type_ == kAddWeightOp) {
      // Only the first weight value is used, added to every element.
      const float add = *static_cast<const float*>(weight_->memory_);
      for (size_t i = 0; i < n; ++i) out[i] = in[i] + add;
      return 0;
    }
    // Doubling goes through the scratch memory, which must hold the current shape.
    if (scratch_ == nullptr || scratch_bytes_ < n * sizeof(float)) return -1;
    auto* scratch = static_cast<float*>(scratch_);
    for (size_t i = 0; i < n; ++i) scratch[i] = 2.0f * in[i];
    for (size_t i = 0; i < n; ++i) out[i] = scratch[i];
    return 0;
  }
  int reserved() override { return 0; }

 private:
  // Gives the loop bound for forward and the scratch size for resize.
  size_t elements() const { return static_cast<size_t>(nolkllm::cpuBlockElementCount(out_->dims_, out_->data_format_)); }

  int op_type_;
  FeatureMap* in_;
  FeatureMap* out_;
  nolkllm::Tensor* weight_;
  void* scratch_ = nullptr;
  size_t scratch_bytes_ = 0;
};

class TestCreator : public nolkllm::CPURuntime::Creator {
 public:
  explicit TestCreator(int op_type) : op_type_(op_type) {}
  using Creator::create;
  nolkllm::Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                            std::vector<nolkllm::Tensor*>& weights, const nolkllm::lite::LiteLayer*,
                            nolkllm::Runtime* runtime) override {
    // An empty list becomes a null pointer, which the constructor marks invalid where that pointer
    // is required.
    return new TestOperator(runtime, op_type_, inputs.empty() ? nullptr : inputs[0],
                            outputs.empty() ? nullptr : outputs[0], weights.empty() ? nullptr : weights[0]);
  }

 private:
  int op_type_;
};

}  // namespace

OpCounts& opCounts() {
  // A function-local static, built on first use and shared by every operator and test in the
  // process.
  static OpCounts counts;
  return counts;
}

void registerTestOperators() {
  static std::once_flag once;
  // call_once inserts the creators only once, however many tests call this.
  std::call_once(once, [] {
    for (int op : {kAddWeightOp, kDoubleOp, kFailOp, kNarrowOp}) nolkllm::insertCPUOperatorCreator(op, new TestCreator(op));
  });
}

}  // namespace classictest
