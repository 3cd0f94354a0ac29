// Classic nets when memory runs out: every allocation point of the build, of a setInput that lays the
// net out again (in both forms), of forward and of getOutput, once and from then on. Every call must
// refuse with its code and a line, or succeed as a clean run would, with nothing thrown out; a refusal
// keeps the shapes (and a refused build the net of before); a net that lost its memory refuses to run
// rather than answer on data the host did not give; and a valid sequence afterwards, on the same
// instance, gives a clean run's outputs. Nets: the tiny classifier in fp32 (one input, all blocks in one
// allocation) and in uint8 (whose output copy allocates), and a two-input sum (one allocation per block,
// inputs kept).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "tests/inference/nolk/instance_lines.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/classic_fixture/instance_nets.h"

namespace {

using nolktest::AllocWalk;
using Shape = std::array<int, 4>;
using Outputs = std::vector<std::vector<float>>;

// The refusals the instance documents.
constexpr int kBuildRefused = 301, kNetInfoRefused = 300, kResizeRefused = -11, kForwardRefused = -2,
              kReadRefused = -4;

using FaultNet = nolktest::InstanceNet;
using nolktest::instanceLine;
using nolktest::outOfMemoryLine;

// Each refusal must write one of its call's lines while it runs (which one is not checked): the entry's own
// for a thrown allocation, else the line of the step that returned its failure.
const std::vector<std::string> kBuildLines = {outOfMemoryLine("createNeuralNetwork"),
                                              instanceLine("createNeuralNetwork", "Create netinfo failed."),
                                              instanceLine("createNeuralNetwork", "netspace init failed.")};
const std::vector<std::string> kInputLines = {outOfMemoryLine("setInput"),
                                              instanceLine("setInput", "NOLK resize memory failed.")};
const std::vector<std::string> kForwardLines = {outOfMemoryLine("forward")};
const std::vector<std::string> kReadLines = {outOfMemoryLine("getOutput"),
                                             instanceLine("getOutput", "NOLK get output failed.")};

// The two forms of setInput: four sizes, or an array of sizes (which always lays the net out again).
enum class Form { kFourSizes, kShapeArray };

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
    return instance_->createNeuralNetwork(config);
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
  // Input k of a feed, in the given form.
  int setOne(size_t k, const Feed& f, Form form) {
    Shape s = f.shape;
    const char* name = net_.inputs[k].c_str();
    const int bytes = static_cast<int>(4 * f.values[k].size());
    if (form == Form::kFourSizes) return instance_->setInput(name, f.values[k].data(), s[0], s[1], s[2], s[3], bytes);
    return instance_->setInput(name, f.values[k].data(), s.data(), 4, bytes, 0, 0, false, false, 0);
  }
  // Every input from `first` on, in order; stops at the first refusal.
  int set(const Feed& f, Form form = Form::kFourSizes, size_t first = 0) {
    for (size_t k = first; k < net_.inputs.size(); ++k) {
      if (const int code = setOne(k, f, form)) return code;
    }
    return 0;
  }
  int run() { return instance_->forward(); }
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
      if (const int code = instance_->getOutput(net_.outputs[k].c_str(), outs[k].data())) return code;
    }
    return 0;
  }
  // The outputs, or none when a read is refused.
  Outputs outputs() {
    Outputs outs = buffers();
    return read(outs) == 0 ? outs : Outputs{};
  }
  // The shape of every input, then of every output.
  std::vector<Shape> shapes() {
    std::vector<Shape> all;
    for (const std::string& name : net_.inputs) {
      Shape s{};
      EXPECT_EQ(instance_->getInputShape(name.c_str(), s[0], s[1], s[2], s[3]), 0);
      all.push_back(s);
    }
    for (const std::string& name : net_.outputs) {
      Shape s{};
      EXPECT_EQ(instance_->getOutputShape(name.c_str(), s[0], s[1], s[2], s[3]), 0);
      all.push_back(s);
    }
    return all;
  }
  // A valid sequence: every input, a run, every output.
  Outputs sequence(const Shape& s, int seed) {
    EXPECT_EQ(set(feed(s, seed)), 0) << "setInput in a valid sequence";
    EXPECT_EQ(run(), 0) << "forward in a valid sequence";
    return outputs();
  }
  void release() { instance_->releaseFeatureMap(); }
  bool built() {
    int n = 0, c = 0, h = 0, w = 0;
    return instance_->getInputShape(net_.inputs[0].c_str(), n, c, h, w) == 0;
  }

 private:
  const FaultNet& net_;
  std::unique_ptr<NolkLLMInstance> instance_ = std::make_unique<NolkLLMInstance>();
};

Outputs cleanRun(const FaultNet& net, const Shape& s, int seed) {
  Net clean(net);
  EXPECT_EQ(clean.build(), 0);
  return clean.sequence(s, seed);
}

// A build on an instance that holds a net: a refusal keeps that net, answering as before. The next
// point builds on the same instance, and the last one builds a clean net.
TEST(ClassicAllocFault, RefusedBuildKeepsTheNetOfBefore) {
  for (const FaultNet& fnet : nolktest::instanceNets()) {
    SCOPED_TRACE(fnet.name);
    const Outputs clean = cleanRun(fnet, fnet.shape, 1);
    Net net(fnet);
    AllocWalk w;
    w.call = "createNeuralNetwork (" + fnet.name + ")";
    w.prepare = [&] {
      if (net.built()) return;
      ASSERT_EQ(net.build(), 0);
      ASSERT_EQ(net.sequence(fnet.shape, 1), clean);
    };
    w.run = [&] { return net.build(); };
    w.refusal_codes = {kNetInfoRefused, kBuildRefused};
    w.refusal_lines = kBuildLines;
    w.kept = nolktest::keep([&] { return net.outputs(); });
    w.afterwards = [&] { EXPECT_EQ(net.sequence(fnet.shape, 1), clean); };
    nolktest::walkAllocationsInBothModes(w);
  }
}

// The first input of a net to a new shape (or, where the net keeps its shape, after a release, or in
// the shape-array form, which always lays the net out again) asks for memory at every step of the
// resize. A refusal keeps every shape; the net then answers and runs as before or refuses to, and never
// runs on inputs it lost. A success takes the other inputs and runs as a clean net at the new shape.
// Afterwards the net runs at the old shape and at the new one as a clean net.
TEST(ClassicAllocFault, RefusedInputKeepsTheShapesAndRunsAsBeforeOrNotAtAll) {
  for (const FaultNet& fnet : nolktest::instanceNets()) {
    for (Form form : {Form::kFourSizes, Form::kShapeArray}) {
      const bool grows = fnet.grown != fnet.shape;
      const bool released = !grows && form == Form::kFourSizes;
      const std::string call = std::string(form == Form::kFourSizes ? "setInput" : "setInput (shape array)") +
                               (grows ? ", new shape" : released ? ", after a release" : ", same shape") + " (" +
                               fnet.name + ")";
      SCOPED_TRACE(call);
      const Outputs before = cleanRun(fnet, fnet.shape, 1);
      const Outputs after = cleanRun(fnet, fnet.grown, 2);
      Net net(fnet);
      ASSERT_EQ(net.build(), 0);
      const Feed grown = net.feed(fnet.grown, 2);
      AllocWalk w;
      w.call = call;
      w.prepare = [&] {
        ASSERT_EQ(net.sequence(fnet.shape, 1), before);
        if (released) net.release();
      };
      w.run = [&] { return net.setOne(0, grown, form); };
      w.refusal_codes = {kResizeRefused};
      w.refusal_lines = kInputLines;
      w.kept = nolktest::keep([&] { return net.shapes(); });
      w.on_refusal = [&] {
        const Outputs outs = net.outputs();
        if (!outs.empty()) EXPECT_EQ(outs, before) << "outputs after the refusal";
        const int run = net.run();
        if (released) EXPECT_NE(run, 0) << "ran on inputs released with the memory";
        if (run == 0) EXPECT_EQ(net.outputs(), before) << "run after the refusal";
        if (run != 0) EXPECT_EQ(run, kForwardRefused);
      };
      w.on_success = [&] {
        ASSERT_EQ(net.set(grown, form, 1), 0);
        ASSERT_EQ(net.run(), 0);
        EXPECT_EQ(net.outputs(), after);
      };
      // Back to the old shape first: the layout a refusal let go must be made again even there.
      w.afterwards = [&] {
        EXPECT_EQ(net.sequence(fnet.shape, 1), before);
        EXPECT_EQ(net.sequence(fnet.grown, 2), after);
      };
      nolktest::walkAllocationsInBothModes(w);
    }
  }
}

TEST(ClassicAllocFault, RefusedRunOrReadIsRepeatedCleanly) {
  for (const FaultNet& fnet : nolktest::instanceNets()) {
    SCOPED_TRACE(fnet.name);
    const Outputs clean = cleanRun(fnet, fnet.shape, 3);
    Net net(fnet);
    ASSERT_EQ(net.build(), 0);
    const Feed feed = net.feed(fnet.shape, 3);

    AllocWalk run;
    run.call = "forward (" + fnet.name + ")";
    run.prepare = [&] { ASSERT_EQ(net.set(feed), 0); };
    run.run = [&] { return net.run(); };
    run.refusal_codes = {kForwardRefused};
    run.refusal_lines = kForwardLines;
    run.kept = nolktest::keep([&] { return net.shapes(); });
    run.on_success = [&] { EXPECT_EQ(net.outputs(), clean); };
    run.afterwards = [&] {
      EXPECT_EQ(net.run(), 0);
      EXPECT_EQ(net.outputs(), clean);
    };
    nolktest::walkAllocationsInBothModes(run);

    Outputs outs;
    AllocWalk read;
    read.call = "getOutput (" + fnet.name + ")";
    read.prepare = [&] {
      ASSERT_EQ(net.run(), 0);
      outs = net.buffers();
    };
    read.run = [&] { return net.read(outs); };
    read.refusal_codes = {kReadRefused};
    read.refusal_lines = kReadLines;
    read.on_success = [&] { EXPECT_EQ(outs, clean); };
    read.afterwards = [&] { EXPECT_EQ(net.outputs(), clean); };
    read.allocates_nothing = fnet.data_type == nolkllm::DATA_TYPE_FP32;  // 8-bit outputs are converted
    nolktest::walkAllocationsInBothModes(read);
  }
}

}  // namespace
