// The small decoder's build, prefill step and decode step with one heap allocation made to fail, at
// allocation points spread over the call. Each call must answer, refused or not, without throwing; a
// refusal must be logged; an answer of 0 must be a clean run's; and after a refusal a valid sequence (a
// rebuild after a refused build, the step again on the same instance after a refused step) must give a
// clean run's logits. Also the linear layer's creation, whose zero bias a sample of the build may miss.
// Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <android/log.h>
#include <android/log_capture.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/test_paths.h"

namespace {

// Allocation points walked per call. A point of the build or of the first step takes a build of its
// own, so those are sampled: the build's come thick while the model description is parsed, where a
// point every few allocations is walked. The decode step, on one instance, walks every point.
constexpr long kParsePoints = 60;
constexpr long kBuildPoints = 20;
constexpr long kPrefillPoints = 25;
constexpr long kDecodePoints = 200;

// Counts error lines without allocating, so that it can run while an allocation is made to fail.
std::atomic<int> g_error_lines{0};
void countErrors(int prio, const char*, const char*, void*) {
  if (prio >= ANDROID_LOG_ERROR) ++g_error_lines;
}

struct Step {
  std::vector<int> ids;
  int n_past;
};
const Step kPrefill = {{1, 8, 15}, 0};
const Step kDecode = {{22}, 3};

using Prepare = std::function<void(NolkLLMInstance&)>;
using Call = std::function<int(NolkLLMInstance&)>;

class LLMAllocFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
    model_path_ = nolktest::writeScratchFile("alloc_model.pb", nolkfixture::decoderModel(config));
    weights_path_ = nolktest::writeScratchFile(
        "alloc_weights.bin", nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config)));
    android_log_set_sink(countErrors, nullptr);
    NolkLLMInstance clean;
    ASSERT_EQ(build(clean), 0);
    prefill_ = run(clean, kPrefill);
    decode_ = run(clean, kDecode);
    ASSERT_EQ(prefill_.size(), 3u * 64);
    ASSERT_EQ(decode_.size(), 64u);
  }
  static void TearDownTestSuite() { android_log_set_sink(nullptr, nullptr); }

  static int build(NolkLLMInstance& instance, const std::string& weights = weights_path_) {
    return llmfiles::buildFromFiles(instance, llmfiles::smallDecoder(), model_path_, weights);
  }

  // setInput, then forward when it succeeded; the first failing code, or 0.
  static int step(NolkLLMInstance& instance, const Step& s) {
    int shape[] = {1, static_cast<int>(s.ids.size())};
    const int code = instance.setInput("input_ids", s.ids.data(), shape, 2, static_cast<int>(4 * s.ids.size()), 0,
                                       0, false, false, s.n_past);
    return code != 0 ? code : instance.forward();
  }

  static std::vector<float> logits(NolkLLMInstance& instance) {
    int n = 0, c = 0, h = 0, w = 0;
    if (instance.getOutputShape("logits", n, c, h, w) != 0) return {};
    std::vector<float> y(static_cast<size_t>(n) * c * h * w);
    return instance.getOutput("logits", y.data()) == 0 ? y : std::vector<float>();
  }

  static std::vector<float> run(NolkLLMInstance& instance, const Step& s) {
    return step(instance, s) == 0 ? logits(instance) : std::vector<float>();
  }

  // Up to `max_points` of the allocation points of `call` on an instance `prepare` prepared, spread
  // evenly; the call must answer `code`.
  static std::vector<long> points(const Prepare& prepare, const Call& call, long max_points, int code = 0) {
    NolkLLMInstance instance;
    prepare(instance);
    const long count = nolktest::countAllocations([&] { EXPECT_EQ(call(instance), code); });
    const std::vector<long> walked = nolktest::allocationPoints(count, max_points);
    std::printf("%zu of %ld allocation points\n", walked.size(), count);
    return walked;
  }

  // Makes each of `points` fail in turn in `call`, which must not throw and must log a refusal. `prepare`
  // prepares the instance before each point: a new instance when `fresh`, else the same one throughout.
  // `check` is then given the call's code.
  static void walk(const std::vector<long>& points, bool fresh, const Prepare& prepare, const Call& call,
                   const std::function<void(NolkLLMInstance&, int code)>& check) {
    auto instance = std::make_unique<NolkLLMInstance>();
    for (long n : points) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      if (fresh) instance = std::make_unique<NolkLLMInstance>();
      prepare(*instance);
      const int errors = g_error_lines;
      int code = -1;
      bool threw = false, fired = false;
      {
        nolktest::AllocFault fault(n);
        try {
          code = call(*instance);
        } catch (...) {
          threw = true;
        }
        fired = fault.fired();
      }
      EXPECT_FALSE(threw) << "an exception left the call";
      EXPECT_TRUE(fired);
      if (code != 0) {
        EXPECT_GT(g_error_lines, errors) << "refused without a log line";
      }
      check(*instance, code);
      if (HasFailure()) return;
    }
  }

  static std::string model_path_, weights_path_;
  static std::vector<float> prefill_, decode_;
};

std::string LLMAllocFault::model_path_, LLMAllocFault::weights_path_;
std::vector<float> LLMAllocFault::prefill_, LLMAllocFault::decode_;

const Prepare kNothing = [](NolkLLMInstance&) {};

TEST_F(LLMAllocFault, Build) {
  // A weights file that is not one stops the build right after the parse: the points up to there.
  const std::string bad_weights = nolktest::writeScratchFile("alloc_bad_weights.bin", "not weights");
  const std::vector<long> parse =
      points(kNothing, [&](NolkLLMInstance& instance) { return build(instance, bad_weights); }, kParsePoints, 300);
  const Call whole = [](NolkLLMInstance& instance) { return build(instance); };
  walk(parse, true, kNothing, whole, [](NolkLLMInstance& instance, int code) {
    if (code == 0) {
      EXPECT_EQ(run(instance, kPrefill), prefill_);
    }
  });
  // Over the whole build on an instance that holds a net, which goes at the end; each refusal followed
  // by a rebuild of the same instance.
  const Prepare built = [](NolkLLMInstance& instance) { ASSERT_EQ(build(instance), 0); };
  walk(points(built, whole, kBuildPoints), true, built, whole,
       [](NolkLLMInstance& instance, int code) {
         if (code != 0) {
           ASSERT_EQ(build(instance), 0);
         }
         EXPECT_EQ(run(instance, kPrefill), prefill_);
         EXPECT_EQ(run(instance, kDecode), decode_);
       });
}

// The first step after the build, which lets go of the memory the build gave the blocks.
TEST_F(LLMAllocFault, PrefillStep) {
  const Prepare built = [](NolkLLMInstance& instance) { ASSERT_EQ(build(instance), 0); };
  const Call prefill = [](NolkLLMInstance& instance) { return step(instance, kPrefill); };
  walk(points(built, prefill, kPrefillPoints), true, built, prefill,
       [](NolkLLMInstance& instance, int code) {
         EXPECT_EQ(code == 0 ? logits(instance) : run(instance, kPrefill), prefill_);
         EXPECT_EQ(run(instance, kDecode), decode_);
       });
}

// On one instance, a prefill before each point.
TEST_F(LLMAllocFault, DecodeStep) {
  const Prepare prefilled = [](NolkLLMInstance& instance) {
    int n = 0, c = 0, h = 0, w = 0;
    if (instance.getInputShape("input_ids", n, c, h, w) != 0) {
      ASSERT_EQ(build(instance), 0);
    }
    ASSERT_EQ(step(instance, kPrefill), 0);
  };
  const Call decode = [](NolkLLMInstance& instance) { return step(instance, kDecode); };
  walk(points(prefilled, decode, kDecodePoints), false, prefilled, decode,
       [](NolkLLMInstance& instance, int code) {
         // The cache keeps the prefill's positions, so the same step runs again.
         EXPECT_EQ(code == 0 ? logits(instance) : run(instance, kDecode), decode_);
       });
}

// Each allocation of the linear layer's creation (without a bias, so with a zero bias of its own) made
// to fail: the layer is refused (a throw the build catches, or no valid operator) or runs as a clean one.
TEST(LLMAllocFaultOps, LinearCreation) {
  constexpr int kLinear = 1, T = 2, K = 8, N = 8;
  std::vector<float> x(T * K), w(K * N);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.25f * static_cast<float>(i % 5);
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5f - 0.125f * static_cast<float>(i % 9);
  auto harness = [&](nolkllm::FeatureMap** out) {
    auto h = std::make_unique<nolktest::LLMOpHarness>(nolkllm::DATA_TYPE_FP32, 1);
    nolkllm::FeatureMap* in = h->addInput({1, T, K});
    *out = h->addOutput({1, T, N});
    h->addWeight({K, N}, nolkllm::DATA_TYPE_FP32, std::string(reinterpret_cast<const char*>(w.data()), 4 * w.size()));
    h->setInput(in, x);
    return h;
  };
  nolkllm::FeatureMap* out = nullptr;
  auto clean = harness(&out);
  const long count = nolktest::countAllocations([&] { ASSERT_NE(clean->create(kLinear), nullptr); });
  ASSERT_EQ(clean->run(), 0);
  const std::vector<float> want = clean->read<float>(out);
  for (long n = 1; n <= count; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
    auto h = harness(&out);
    nolkllm::Operator* op = nullptr;
    {
      nolktest::AllocFault fault(n);
      try {
        op = h->create(kLinear);
      } catch (const std::bad_alloc&) {
      }
    }
    if (op == nullptr || !op->valid()) continue;
    ASSERT_EQ(h->run(), 0);
    EXPECT_EQ(h->read<float>(out), want);
  }
}

}  // namespace
