// The small decoder when memory runs out: every allocation point of its build, of the setInput and the
// forward of its first (prefill) step and of a decode step, once and from then on, and of the linear
// layer's creation. Each call must refuse with its code (the build and setInput with their own line; a
// forward's refusal is logged by the layer that met it) or succeed as a clean run would, with nothing
// thrown out. A refused build or setInput leaves the shapes and the last logits as they were (a refused
// build also the net of before), a refused forward the shapes; the step again on the same instance then
// gives a clean run's logits. Runs in the pass of label "fault".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/inference/nolk/instance_lines.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/test_paths.h"

namespace {

using nolktest::AllocWalk;

// The refusals the instance documents.
constexpr int kModelFileRefused = 200, kNetInfoRefused = 300, kBuildRefused = 301, kResizeRefused = -11,
              kForwardRefused = -2;

struct Step {
  std::vector<int> ids;
  int n_past;
};
using nolktest::instanceLine;
using nolktest::outOfMemoryLine;

// Each refusal must write one of its call's lines while it runs (which one is not checked): the entry's own
// for a thrown allocation, else the line of the step that returned its failure.
const std::vector<std::string> kBuildLines = {outOfMemoryLine("createNeuralNetwork"),
                                              instanceLine("createNeuralNetwork", "Create model failed."),
                                              instanceLine("createNeuralNetwork", "Create netinfo failed."),
                                              instanceLine("createNeuralNetwork", "multi netspace init failed.")};
const std::vector<std::string> kInputLines = {outOfMemoryLine("setInput"),
                                              instanceLine("setInput", "NOLK resize memory failed.")};

const Step kPrefill = {{1, 8, 15}, 0};
const Step kDecode = {{22}, 3};

class LLMAllocFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
    model_path_ = nolktest::writeScratchFile("alloc_model.pb", nolkfixture::decoderModel(config));
    weights_path_ = nolktest::writeScratchFile(
        "alloc_weights.bin", nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config)));
    NolkLLMInstance clean;
    ASSERT_EQ(build(clean), 0);
    prefill_ = run(clean, kPrefill);
    decode_ = run(clean, kDecode);
    ASSERT_EQ(prefill_.size(), 3u * 64);
    ASSERT_EQ(decode_.size(), 64u);
  }

  static int build(NolkLLMInstance& instance) {
    return llmfiles::buildFromFiles(instance, llmfiles::smallDecoder(), model_path_, weights_path_);
  }
  static bool holdsNet(NolkLLMInstance& instance) {
    int n = 0, c = 0, h = 0, w = 0;
    return instance.getInputShape("input_ids", n, c, h, w) == 0;
  }

  static int feed(NolkLLMInstance& instance, const Step& s) {
    int shape[] = {1, static_cast<int>(s.ids.size())};
    return instance.setInput("input_ids", s.ids.data(), shape, 2, static_cast<int>(4 * s.ids.size()), 0, 0, false,
                             false, s.n_past);
  }
  // setInput, then forward when it succeeded; the first failing code, or 0.
  static int step(NolkLLMInstance& instance, const Step& s) {
    const int code = feed(instance, s);
    return code != 0 ? code : instance.forward();
  }

  static std::vector<int> shapeOf(NolkLLMInstance& instance, bool input) {
    int n = 0, c = 0, h = 0, w = 0;
    const int code =
        input ? instance.getInputShape("input_ids", n, c, h, w) : instance.getOutputShape("logits", n, c, h, w);
    return {code, n, c, h, w};
  }
  // The whole logits as getOutputShape sizes them, or none when a call is refused.
  static std::vector<float> logits(NolkLLMInstance& instance) {
    const std::vector<int> shape = shapeOf(instance, false);
    if (shape[0] != 0) return {};
    std::vector<float> y(static_cast<size_t>(shape[1]) * shape[2] * shape[3] * shape[4]);
    return instance.getOutput("logits", y.data()) == 0 ? y : std::vector<float>();
  }
  static std::vector<float> run(NolkLLMInstance& instance, const Step& s) {
    return step(instance, s) == 0 ? logits(instance) : std::vector<float>();
  }

  // What a refusal leaves as it was: the input's and the logits' shapes, and the last logits.
  static nolktest::Kept shapesAndLogits(const std::unique_ptr<NolkLLMInstance>& instance) {
    return nolktest::keep(
        [&instance] { return std::make_tuple(shapeOf(*instance, true), shapeOf(*instance, false), logits(*instance)); });
  }
  static nolktest::Kept shapes(const std::unique_ptr<NolkLLMInstance>& instance) {
    return nolktest::keep([&instance] { return std::make_tuple(shapeOf(*instance, true), shapeOf(*instance, false)); });
  }

  // Walks the setInput of step `s`, then its forward, on the instance `prepare` brings to the state the
  // step starts from; a success gives `want`, and `again` is a valid sequence on the same instance.
  static void walkStep(const std::string& name, const std::unique_ptr<NolkLLMInstance>& instance, const Step& s,
                       const std::vector<float>& want, const std::function<void()>& prepare,
                       const std::function<void()>& again) {
    AllocWalk input;
    input.call = "setInput (" + name + ")";
    input.prepare = prepare;
    input.run = [&] { return feed(*instance, s); };
    input.refusal_codes = {kResizeRefused};
    input.refusal_lines = kInputLines;
    input.kept = shapesAndLogits(instance);
    input.on_success = [&] {
      ASSERT_EQ(instance->forward(), 0);
      EXPECT_EQ(logits(*instance), want);
    };
    input.afterwards = again;
    nolktest::walkAllocationsInBothModes(input);

    AllocWalk forward = input;
    forward.call = "forward (" + name + ")";
    forward.prepare = [&] {
      prepare();
      ASSERT_EQ(feed(*instance, s), 0);
    };
    forward.run = [&] { return instance->forward(); };
    forward.refusal_codes = {kForwardRefused};
    forward.refusal_lines.clear();  // logged by the layer that met the refusal
    forward.kept = shapes(instance);
    forward.on_success = [&] { EXPECT_EQ(logits(*instance), want); };
    nolktest::walkAllocationsInBothModes(forward);
  }

  static std::string model_path_, weights_path_;
  static std::vector<float> prefill_, decode_;
};

std::string LLMAllocFault::model_path_, LLMAllocFault::weights_path_;
std::vector<float> LLMAllocFault::prefill_, LLMAllocFault::decode_;

// On an instance that holds a net which has run a prefill and a decode step. A refused build keeps that
// net (its shapes, its logits, its cache: the decode step runs again); the next point builds on the same
// instance, and the last one builds a clean net.
TEST_F(LLMAllocFault, Build) {
  auto instance = std::make_unique<NolkLLMInstance>();
  AllocWalk w;
  w.call = "createNeuralNetwork";
  w.prepare = [&] {
    if (holdsNet(*instance)) return;
    ASSERT_EQ(build(*instance), 0);
    ASSERT_EQ(run(*instance, kPrefill), prefill_);
    ASSERT_EQ(run(*instance, kDecode), decode_);
  };
  w.run = [&] { return build(*instance); };
  w.refusal_codes = {kModelFileRefused, kNetInfoRefused, kBuildRefused};
  w.refusal_lines = kBuildLines;
  w.kept = shapesAndLogits(instance);
  w.on_success = [&] { EXPECT_EQ(run(*instance, kPrefill), prefill_); };
  w.afterwards = [&] { EXPECT_EQ(run(*instance, kDecode), decode_); };
  nolktest::walkAllocationsInBothModes(w);
}

// The build with only the C library's and the runtimes' allocations failing, the FILEs of the two file
// reads among them: a file not opened for want of memory says so, and never that it could not be found.
TEST_F(LLMAllocFault, BuildWithTheRuntimesAllocationsFailing) {
  auto instance = std::make_unique<NolkLLMInstance>();
  AllocWalk w;
  w.call = "createNeuralNetwork (runtimes)";
  w.prepare = [&] { instance = std::make_unique<NolkLLMInstance>(); };
  w.run = [&] { return build(*instance); };
  w.reach = nolktest::FaultReach::kRuntimesOnly;
  w.refusal_codes = {kModelFileRefused, kNetInfoRefused, kBuildRefused};
  w.refusal_lines = {outOfMemoryLine("createNeuralNetwork"),
                     "File: base/file/file_reader.cpp, Func: _readModelFile() --- _readModelFile: out of memory"};
  w.on_success = [&] { EXPECT_EQ(run(*instance, kPrefill), prefill_); };
  w.afterwards = [&] {
    if (!holdsNet(*instance)) {
      ASSERT_EQ(build(*instance), 0);
    }
    EXPECT_EQ(run(*instance, kPrefill), prefill_);
  };
  const std::vector<nolktest::WalkResult> results = nolktest::walkAllocationsInBothModes(w);
  EXPECT_GT(results[0].refused, 0) << "no file read met its failure";
}

// The first step after the build, which lets go of the memory the build gave the blocks: a new build
// before each point.
TEST_F(LLMAllocFault, PrefillStep) {
  auto instance = std::make_unique<NolkLLMInstance>();
  walkStep("prefill", instance, kPrefill, prefill_,
           [&] {
             instance = std::make_unique<NolkLLMInstance>();
             ASSERT_EQ(build(*instance), 0);
           },
           [&] {
             EXPECT_EQ(run(*instance, kPrefill), prefill_);
             EXPECT_EQ(run(*instance, kDecode), decode_);
           });
}

// On one instance, a prefill before each point; the cache keeps the prefill's positions, so the same
// decode step runs again.
TEST_F(LLMAllocFault, DecodeStep) {
  auto instance = std::make_unique<NolkLLMInstance>();
  walkStep("decode", instance, kDecode, decode_,
           [&] {
             if (!holdsNet(*instance)) {
               ASSERT_EQ(build(*instance), 0);
             }
             ASSERT_EQ(run(*instance, kPrefill), prefill_);
           },
           [&] { EXPECT_EQ(run(*instance, kDecode), decode_); });
}

// Letting an instance go, with the net that ran and the memory of its blocks, asks the heap for nothing:
// a destructor cannot refuse.
TEST_F(LLMAllocFault, ReleaseAllocatesNothing) {
  std::unique_ptr<NolkLLMInstance> instance;
  AllocWalk w;
  w.call = "~NolkLLMInstance";
  w.prepare = [&] {
    instance = std::make_unique<NolkLLMInstance>();
    ASSERT_EQ(build(*instance), 0);
    ASSERT_EQ(run(*instance, kPrefill), prefill_);
  };
  w.run = [&] {
    instance.reset();
    return 0;
  };
  w.allocates_nothing = true;
  nolktest::walkAllocations(w);
}

// The linear layer's creation without a bias, so with a zero bias of its own. A refused layer (a throw,
// which the build catches, or an invalid operator) leaves the harness to create it again; a layer
// created under the fault runs as a clean one.
TEST(LLMAllocFaultOps, LinearCreation) {
  constexpr int kLinear = 1, T = 2, K = 8, N = 8;
  std::vector<float> x(T * K), w(K * N);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.25f * static_cast<float>(i % 5);
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5f - 0.125f * static_cast<float>(i % 9);
  nolkllm::FeatureMap* out = nullptr;
  auto harness = [&] {
    auto h = std::make_unique<nolktest::LLMOpHarness>(nolkllm::DATA_TYPE_FP32, 1);
    nolkllm::FeatureMap* in = h->addInput({1, T, K});
    out = h->addOutput({1, T, N});
    h->addWeight({K, N}, nolkllm::DATA_TYPE_FP32, std::string(reinterpret_cast<const char*>(w.data()), 4 * w.size()));
    h->setInput(in, x);
    return h;
  };
  auto h = harness();
  ASSERT_NE(h->create(kLinear), nullptr);
  ASSERT_EQ(h->run(), 0);
  const std::vector<float> want = h->read<float>(out);
  const auto runsClean = [&] {
    ASSERT_EQ(h->run(), 0);
    EXPECT_EQ(h->read<float>(out), want);
  };

  constexpr int kThrown = 1, kInvalid = 2;
  AllocWalk create;
  create.call = "create (linear)";
  create.prepare = [&] { h = harness(); };
  create.run = [&] {
    try {
      const nolkllm::Operator* op = h->create(kLinear);
      return op != nullptr && op->valid() ? 0 : kInvalid;
    } catch (const std::bad_alloc&) {
      return kThrown;
    }
  };
  create.refusal_codes = {kThrown, kInvalid};
  create.on_success = runsClean;
  create.afterwards = [&] {
    ASSERT_NE(h->create(kLinear), nullptr);
    runsClean();
  };
  nolktest::walkAllocationsInBothModes(create);
}

}  // namespace
