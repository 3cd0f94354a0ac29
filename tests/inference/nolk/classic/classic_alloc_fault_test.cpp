// Classic nets when memory runs out: the Nth heap allocation of a public call fails, for every N of the
// call (an even sample where it has many), once or from then on. Every call must refuse or succeed with
// nothing thrown out; a refused call leaves the net as it was or refusing to run, never answering 0 on
// data the host did not give; and a valid sequence afterwards, on the same instance, gives a clean run's
// outputs. Nets: the tiny classifier in fp32 (one input, all blocks in one allocation) and in uint8
// (whose output copy allocates), and a two-input sum (one allocation per block, inputs kept).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/classic_fixture/instance_nets.h"

namespace {

using nolktest::AllocFault;
using nolktest::FaultMode;
using Shape = std::array<int, 4>;
using Outputs = std::vector<std::vector<float>>;

// Points walked at most per call: the builds' hundreds are sampled, the other calls walked whole.
constexpr long kMaxPoints = 120;
constexpr long kMaxBuildPoints = 50;

using FaultNet = nolktest::InstanceNet;

// A call of the engine that must not throw; a throw fails the test and reads as a refusal. A template,
// so that a walked call asks for no memory of its own.
template <class Call>
int noThrow(const char* what, Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << " threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << what << " threw";
  }
  return -1000;
}

// Each input's values for one shape, made before the walked call.
struct Feed {
  Shape shape;
  std::vector<std::vector<float>> values;
};

class Net {
 public:
  explicit Net(const FaultNet& net) : net_(net) {}

  int build() {
    nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(net_.model, 1);
    config.data_type = net_.data_type;
    return noThrow("createNeuralNetwork", [&] { return instance_->createNeuralNetwork(config); });
  }
  Feed feed(const Shape& s, int seed) const {
    Feed f{s, {}};
    const size_t count = static_cast<size_t>(s[0]) * s[1] * s[2] * s[3];
    for (size_t k = 0; k < net_.inputs.size(); ++k) {
      std::vector<float> v(count);
      for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>((i * 37 + (seed + k) * 11) % 29) / 29.0f - 0.4f;
      f.values.push_back(std::move(v));
    }
    return f;
  }
  // Every input, in order; stops at the first refusal.
  int set(const Feed& f) {
    const Shape& s = f.shape;
    for (size_t k = 0; k < net_.inputs.size(); ++k) {
      const int bytes = static_cast<int>(4 * f.values[k].size());
      const int code = noThrow("setInput", [&] {
        return instance_->setInput(net_.inputs[k].c_str(), f.values[k].data(), s[0], s[1], s[2], s[3], bytes);
      });
      if (code != 0) return code;
    }
    return 0;
  }
  int run() { return noThrow("forward", [&] { return instance_->forward(); }); }
  // A buffer for every output at its current shape, filled with a value no output holds.
  Outputs buffers() {
    Outputs outs;
    for (const std::string& name : net_.outputs) {
      int n = 0, c = 0, h = 0, w = 0;
      EXPECT_EQ(instance_->getOutputShape(name.c_str(), n, c, h, w), 0);
      outs.emplace_back(static_cast<size_t>(n) * c * h * w, -7.0f);
    }
    return outs;
  }
  // Every output whole into `outs`; the first refusal's code.
  int read(Outputs& outs) {
    for (size_t k = 0; k < net_.outputs.size(); ++k) {
      const int code = noThrow("getOutput", [&] { return instance_->getOutput(net_.outputs[k].c_str(), outs[k].data()); });
      if (code != 0) return code;
    }
    return 0;
  }
  // The outputs, or none when a read is refused.
  Outputs outputs() {
    Outputs outs = buffers();
    return read(outs) == 0 ? outs : Outputs{};
  }
  // A valid sequence: every input, a run, every output.
  Outputs sequence(const Shape& s, int seed) {
    EXPECT_EQ(set(feed(s, seed)), 0) << "setInput after the refusal";
    EXPECT_EQ(run(), 0) << "forward after the refusal";
    return outputs();
  }
  void release() { instance_->releaseFeatureMap(); }
  void rebuild() { instance_ = std::make_unique<NolkLLMInstance>(); }

 private:
  const FaultNet& net_;
  std::unique_ptr<NolkLLMInstance> instance_ = std::make_unique<NolkLLMInstance>();
};

Outputs cleanRun(const FaultNet& net, const Shape& s, int seed) {
  Net clean(net);
  EXPECT_EQ(clean.build(), 0);
  return clean.sequence(s, seed);
}

// Walks `call` over its allocation points. `prepare` brings the net to the state the call starts from
// and is run before each point; `check` judges the call's code and the net after it.
void walk(const char* what, const std::function<void()>& prepare, const std::function<int()>& call,
          const std::function<void(int code, bool fired)>& check, FaultMode mode, long max_points = kMaxPoints) {
  prepare();
  const long count = nolktest::countAllocations([&] { call(); });
  const std::vector<long> points = nolktest::allocationPoints(count, max_points);
  std::printf("%s: %zu of %ld allocation points walked\n", what, points.size(), count);
  for (long point : points) {
    SCOPED_TRACE(testing::Message() << "allocation " << point << " of " << count
                                    << (mode == FaultMode::kOnce ? ", once" : ", from then on"));
    prepare();
    int code;
    bool fired;
    {
      AllocFault fault(point, mode);
      code = call();
      fired = fault.fired();
    }
    check(code, fired);
    if (testing::Test::HasFailure()) return;
  }
}

const FaultMode kModes[] = {FaultMode::kOnce, FaultMode::kFromThenOn};

TEST(ClassicAllocFault, BuildRefusesOrBuildsAndTheInstanceBuildsAgain) {
  for (const FaultNet& fnet : nolktest::instanceNets()) {
    SCOPED_TRACE(fnet.name);
    const Outputs clean = cleanRun(fnet, fnet.shape, 1);
    for (FaultMode mode : kModes) {
      Net net(fnet);
      walk("build", [&] { net.rebuild(); }, [&] { return net.build(); },
           [&](int code, bool) {
             if (code != 0) {
               // A refused build holds no net: the instance refuses to run and builds again.
               EXPECT_NE(net.run(), 0);
               ASSERT_EQ(net.build(), 0);
             }
             EXPECT_EQ(net.sequence(fnet.shape, 1), clean);
           },
           mode, kMaxBuildPoints);
    }
  }
}

// A new shape (or, where the net keeps its shape, a reallocation after a release) asks for memory at
// every step of the resize.
TEST(ClassicAllocFault, RefusedInputLeavesTheNetAsItWasOrRefusingToRun) {
  for (const FaultNet& fnet : nolktest::instanceNets()) {
    SCOPED_TRACE(fnet.name);
    const bool grows = fnet.grown != fnet.shape;
    const Outputs before = cleanRun(fnet, fnet.shape, 1);
    const Outputs after = cleanRun(fnet, fnet.grown, 2);
    for (FaultMode mode : kModes) {
      Net net(fnet);
      ASSERT_EQ(net.build(), 0);
      const Feed grown = net.feed(fnet.grown, 2);
      walk(grows ? "setInput, new shape" : "setInput, after a release",
           [&] {
             ASSERT_EQ(net.sequence(fnet.shape, 1), before);
             if (!grows) net.release();
           },
           [&] { return net.set(grown); },
           [&](int code, bool) {
             if (code != 0) {
               // Whatever the net still answers is what it answered before; a run on inputs it lost
               // is refused.
               const Outputs outs = net.outputs();
               if (!outs.empty()) {
                 EXPECT_EQ(outs, before) << "outputs after the refusal";
               }
               if (net.run() == 0) {
                 ASSERT_TRUE(grows) << "ran on inputs released with the memory";
                 EXPECT_EQ(net.outputs(), before) << "run after the refusal";
               }
             } else {
               ASSERT_EQ(net.run(), 0);
               EXPECT_EQ(net.outputs(), after);
             }
             EXPECT_EQ(net.sequence(fnet.grown, 2), after);
           },
           mode);
    }
  }
}

TEST(ClassicAllocFault, RefusedRunOrReadIsRepeatedCleanly) {
  for (const FaultNet& fnet : nolktest::instanceNets()) {
    SCOPED_TRACE(fnet.name);
    const Outputs clean = cleanRun(fnet, fnet.shape, 3);
    for (FaultMode mode : kModes) {
      Net net(fnet);
      ASSERT_EQ(net.build(), 0);
      const Feed feed = net.feed(fnet.shape, 3);
      walk("forward", [&] { ASSERT_EQ(net.set(feed), 0); }, [&] { return net.run(); },
           [&](int run_code, bool) {
             if (run_code != 0) {
               EXPECT_EQ(net.run(), 0);
             }
             EXPECT_EQ(net.outputs(), clean);
           },
           mode);
      Outputs outs = net.buffers();
      walk("getOutput", [&] { ASSERT_EQ(net.run(), 0); }, [&] { return net.read(outs); },
           [&](int read_code, bool) {
             if (read_code == 0) {
               EXPECT_EQ(outs, clean);
             }
             EXPECT_EQ(net.outputs(), clean);
           },
           mode);
    }
  }
}

}  // namespace
