/*
 * Supplies the operators and fixture that the net-space tests build on. registerTestOps installs
 * one TestCreator for each test op type into the CPU runtime's LLM creator table, and each create
 * call makes a TestOp for the op index it is given. threeGraphModel describes the embed, block and
 * head sub-graphs that share one common block, and threeGraphWeights writes the matching weight
 * tensors. expectedOutput repeats the same arithmetic in plain floats so results can be compared
 * against it. BuiltMultiNet serialises a model, registers the ops, parses model and weights into a
 * NetInfo and initialises the net space; setTokens must then resize through "ids" before any
 * forward.
 */
#include "tests/inference/core/llm/netspace/llm_test_ops.h"

#include <cstring>
#include <mutex>

#include "inference/core/container.h"
#include "inference/core/mem_block.h"
#include "inference/nolk/src/nolk_build.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "tests/support/llm_fixture/weights_file_writer.h"

namespace nolktest {

namespace {

using nolkllm::AttrMap;
using nolkllm::FeatureMap;
using nolkllm::Runtime;
using nolkllm::Tensor;

// Returns fallback when the key is absent; for example, a kScaleOp layer with no "alpha" gets 1
// and so copies its input.
int intOf(const AttrMap& attrs, const char* key, int fallback) {
  auto it = attrs.find(key);
  return it == attrs.end() ? fallback : it->second.int_value();
}

// One class serves all three test types: type_ selects the behaviour in resize and forward, and
// the op index picks both the weight and the failure point.
class TestOp : public nolkllm::Operator {
 public:
  TestOp(int type, std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
         std::vector<Tensor*>& weights, const AttrMap& attrs, Runtime* runtime, int op_index)
      : Operator(runtime), type_(type), weights_(weights) {
    // The op index selects weights_[i] in forward, and both fail_*_at checks compare against it.
    llm_op_index_ = op_index;
    alpha_ = intOf(attrs, "alpha", 1);
    // Without the attribute these stay -1, so a failure happens only where an attribute names the
    // index.
    fail_forward_at_ = intOf(attrs, "fail_forward_at", -1);
    fail_resize_at_ = intOf(attrs, "fail_resize_at", -1);
    auto n_past = attrs.find("n_past");
    // An absent "n_past" means false, so in the fixture only the head's "logits" layer adds the
    // runtime's n_past.
    add_n_past_ = n_past != attrs.end() && n_past->second.bool_value();
    // Only the first input and the first output are used; an empty list leaves the pointer null,
    // which makes valid_ false below.
    input_ = inputs.empty() ? nullptr : inputs[0];
    output_ = outputs.empty() ? nullptr : outputs[0];
    // Each repetition needs its own weight.
    valid_ = input_ != nullptr && output_ != nullptr &&
             (type != kAddWeightOp || static_cast<size_t>(op_index) < weights.size());
  }

  // The output takes the input's shape and element count, then asks its memory block to hold that
  // shape; a false from the block becomes -1. The failing type returns -1 first, before touching
  // the output, at the index named by fail_resize_at.
  int resize() override {
    if (type_ == kFailingOp && llm_op_index_ == fail_resize_at_) return -1;
    output_->dims_ = input_->dims_;
    output_->count_ = static_cast<int>(nolkllm::elementCount(input_->dims_));
    return output_->memBlock()->resize(output_->dims_, output_->data_format_) ? 0 : -1;
  }

  // Writes y[k] = scale * x[k] + add over the input's element count, through the feature maps'
  // memory blocks; each element is read before the same element is written, so x and y may be one
  // buffer.
  int forward() override {
    if (type_ == kFailingOp && llm_op_index_ == fail_forward_at_) return -1;
    const auto* x = static_cast<const float*>(input_->memBlock()->data_);
    auto* y = static_cast<float*>(output_->memBlock()->data_);
    float add = 0.0f;
    if (type_ == kAddWeightOp) {
      // Weights are used where they lie in the file, possibly unaligned.
      std::memcpy(&add, weights_[static_cast<size_t>(llm_op_index_)]->memory_, sizeof(add));
      // n_past is read at forward time, so the result follows the runtime's current value; for
      // example, head weight 0.5 with n_past 3 adds 3.5.
      if (add_n_past_) add += static_cast<float>(runtime_->n_past_);
    }
    // Only kScaleOp scales, and only kAddWeightOp adds, so kFailingOp copies x unchanged when it
    // does not fail.
    const float scale = type_ == kScaleOp ? static_cast<float>(alpha_) : 1.0f;
    for (int64_t k = 0; k < nolkllm::elementCount(input_->dims_); ++k) y[k] = scale * x[k] + add;
    return 0;
  }

  int reserved() override { return 0; }

 private:
  int type_;
  std::vector<Tensor*> weights_;
  FeatureMap* input_ = nullptr;
  FeatureMap* output_ = nullptr;
  int alpha_ = 1;
  int fail_forward_at_ = -1;
  int fail_resize_at_ = -1;
  bool add_n_past_ = false;
};

// Keeps the type it was registered under and passes it to every TestOp it creates.
class TestCreator : public nolkllm::CPURuntime::Creator {
 public:
  explicit TestCreator(int type) : type_(type) {}
  nolkllm::Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                            std::vector<Tensor*>& weights, AttrMap attrs, Runtime* runtime, int op_index) override {
    return new TestOp(type_, inputs, outputs, weights, attrs, runtime, op_index);
  }

 private:
  int type_;
};

}  // namespace

void registerTestOps() {
  static std::once_flag once;
  // call_once makes every later BuiltMultiNet skip the insertion, so each type is inserted once
  // per process, even across threads.
  std::call_once(once, [] {
    for (int type : {kAddWeightOp, kScaleOp, kFailingOp}) {
      nolkllm::insertCPULLMOperatorCreator(type, new TestCreator(type));
    }
  });
}

NetBuilder threeGraphModel(int block_repeat, int block_type) {
  const int t = kPlannedTokens;
  NetBuilder net;
  net.dataFormat("NCHW");
  SubGraphBuilder embed = net.subGraph("embed", 0, 1);
  embed.inputLayer("ids", {1, t});
  embed.layer("embed", kAddWeightOp).input("ids", 0, 0).tensor("e0").outputShape({1, t});
  embed.output(1).memBlock(t, {0});
  SubGraphBuilder block = net.subGraph("block", 1, block_repeat);
  block.inputLayer("hidden", {1, t});
  // Three weights cover repetitions 0 to 2; a fourth repetition would find no weight and leave its
  // op invalid.
  block.layer("add", block_type).input("hidden", 0, 0).tensor("a0").tensor("a1").tensor("a2").outputShape({1, t});
  // The scale layer doubles the add layer's output, so each repetition computes (h + a[i]) * 2.
  block.layer("scale", kScaleOp).input("add", 0, 1).attr("alpha", intAttr(2)).outputShape({1, t});
  block.output(2).memBlock(t, {1});
  SubGraphBuilder head = net.subGraph("head", 2, 1);
  head.inputLayer("final", {1, t});
  head.layer("logits", kAddWeightOp).input("final", 0, 0).tensor("h0").attr("n_past", boolAttr(true))
      .outputShape({1, t});
  head.output(1).memBlock(t, {1});
  // One common block carries the hidden state: embed's output, the block's input and its last output
  // (so each repetition reads the previous one's result), and the head's input.
  net.commonBlock(t, {{0, {1}}, {1, {0, 2}}, {2, {0}}});
  return net;
}

// The tensor names must match the .tensor() names in threeGraphModel; each tensor holds one fp32
// value from the header constants.
std::string threeGraphWeights() {
  WeightsFileWriter w;
  w.addFp32("e0", {1}, {kEmbedWeight});
  for (int i = 0; i < 3; ++i) w.addFp32("a" + std::to_string(i), {1}, {kBlockWeights[i]});
  w.addFp32("h0", {1}, {kHeadWeight});
  return w.bytes();
}

// Worked example for x=1, n_past=0 and 3 repetitions: h=2, then (2+10)*2=24, (24+20)*2=88,
// (88+30)*2=236, giving 236.5. With 0 repetitions the result is x + 1.5 + n_past.
std::vector<float> expectedOutput(const std::vector<float>& x, int n_past, int block_repeat) {
  std::vector<float> y;
  for (float v : x) {
    float h = v + kEmbedWeight;
    for (int i = 0; i < block_repeat; ++i) h = (h + kBlockWeights[i]) * 2.0f;
    y.push_back(h + kHeadWeight + static_cast<float>(n_past));
  }
  return y;
}

// Members initialise in declaration order, so model and weights both hold their bytes before the
// body fills the record's lengths from them.
BuiltMultiNet::BuiltMultiNet(const NetBuilder& builder, bool keep_model) : model(builder.serialize()) {
  registerTestOps();
  nolkllm::BuildRecord record;
  record.runtime_config.data_type = 1;
  record.runtime_config.keep_model = keep_model;
  record.runtime_config.model_length = model.size();
  record.runtime_config.weights_length = weights.size();
  nolkllm::NetInfo info;
  nolkllm::LLMModelFiles files{model.data(), weights.data()};
  // && skips init when parsing fails, so ok is true only when both steps succeed.
  ok = nolkllm::createLLMNetInfo(files, info, record) == 0 && net->init(info, record);
}

// Resizing the "ids" input to {1, t} sizes the blocks for t tokens; false means some layer's
// resize failed.
bool BuiltMultiNet::setTokens(int t) {
  std::vector<int> dims{1, t};
  return net->resizeMemBlock(net->getInputTensor("ids"), dims, true);
}

}  // namespace nolktest
