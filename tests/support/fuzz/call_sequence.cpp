#include "tests/support/fuzz/call_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "tests/support/alloc_fault.h"
#include "tests/support/log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace nolktest {

namespace {

constexpr size_t kCanaryBytes = 32;
constexpr uint8_t kCanary = 0xA5;
constexpr int64_t kLargestOutput = 1 << 20;  // elements; an output reported larger is not copied out
constexpr size_t kPoolSize = 4;              // different setInput calls of a sequence, so that they come back
const char kUnknownName[] = "no_such_tensor";

// Output memory of exactly the bytes asked for, then a canary: the engine's write past the end is seen
// here even when it stays inside the engine's own allocation, and the sanitizer sees one past the canary.
class OutputBuffer {
 public:
  explicit OutputBuffer(int64_t floats)
      : bytes_(static_cast<size_t>(floats) * sizeof(float)), data_(new uint8_t[bytes_ + kCanaryBytes]()) {
    std::memset(data_.get() + bytes_, kCanary, kCanaryBytes);
  }
  void* data() { return data_.get(); }
  bool canaryIntact() const {
    for (size_t i = 0; i < kCanaryBytes; ++i) {
      if (data_[bytes_ + i] != kCanary) return false;
    }
    return true;
  }

 private:
  size_t bytes_;
  std::unique_ptr<uint8_t[]> data_;
};

int64_t elements(const std::vector<int>& dims) {
  int64_t count = 1;
  for (int d : dims) count *= d;
  return count;
}

// One setInput: the classic form (four sizes), or an LLM step (any rank, the step values and n_past).
struct Feed {
  bool step = false;
  std::string name;
  std::vector<int> dims;
  int data_size = 0;
  int a = 0, b = 0;
  bool c = false, d = false;
  int n_past = 0;

  std::string text() const {
    std::string sizes;
    for (int v : dims) sizes += (sizes.empty() ? "" : "x") + std::to_string(v);
    std::string t = "setInput(\"" + name + "\", " + (step ? "[" + sizes + "]" : sizes) + ", " +
                    std::to_string(data_size) + " bytes";
    if (step) {
      t += ", step " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
           std::to_string(d) + ", n_past " + std::to_string(n_past);
    }
    return t + ")";
  }
};

// Each input's and output's shape query: its code and n, c, h, w.
using Shapes = std::vector<std::array<int, 5>>;
// Every output, whole.
using Outputs = std::vector<std::vector<float>>;

class Sequence;
const Sequence* g_current = nullptr;  // the sequence running, for the print at a crash

class Sequence {
 public:
  Sequence(const SequenceNet& net, const Outputs& clean, uint32_t seed)
      : net_(net), clean_(clean), seed_(seed), rng_(seed) {
    // Two token counts for the LLM calls, so that one count comes in several shapes: one that both forms
    // can run, and any from none to past the cache.
    const int cap = net_.max_seq_len;
    const int runnable[] = {2, 3, cap};
    const int token_counts[] = {0, 1, 2, 3, cap, cap + 1};
    tokens_[0] = runnable[below(3)];
    tokens_[1] = token_counts[below(6)];
    pool_.push_back(declaredFeed());
    if (net_.llm) {
      // The classic form on an LLM net: one element count as one token of t values, and as t tokens.
      Feed wide;
      wide.name = net_.inputs[0];
      const int t = tokens_[0];
      wide.dims = {1, 1, 1, t};
      wide.data_size = dataSize(t);
      Feed tall = wide;
      tall.dims = {1, t, 1, 1};
      pool_.push_back(wide);
      pool_.push_back(tall);
    }
    while (pool_.size() < kPoolSize) pool_.push_back(net_.llm ? stepFeed() : classicFeed());
  }

  bool failed() const { return failed_; }

  // Builds the net and gives it the declared inputs and a run: its outputs, or none.
  Outputs validSequence() {
    if (record("createNeuralNetwork", [&] { return net_.build(*instance_); }) != 0) return {};
    for (const Feed& f : declaredFeeds()) {
      if (setDeclared(f) != 0) return {};
    }
    if (record("forward()", [&] { return instance_->forward(); }) != 0) return {};
    return readAll();
  }

  void run(double max_seconds) {
    const auto start = std::chrono::steady_clock::now();
    if (record("createNeuralNetwork", [&] { return net_.build(*instance_); }) != 0) fail("the net did not build");
    const int length = 10 + below(31);
    const int rebuild_at = below(3) == 0 ? length / 2 : -1;
    for (int i = 0; i < length && !failed_; ++i) {
      const int r = below(100);
      if (i == rebuild_at) {
        rebuild();
      } else if (r < 35) {
        // A host retries a call now and then, whatever it answered.
        setInput(last_ != nullptr && below(3) == 0 ? *last_ : pool_[static_cast<size_t>(below(kPoolSize))]);
      } else if (r < 55) {
        run();
      } else if (r < 68) {
        wholeOutput();
      } else if (r < 82) {
        sliceOutput();
      } else if (r < 92) {
        inputShape();
      } else {
        calls_.push_back("releaseFeatureMap()");
        instance_->releaseFeatureMap();
        repeatable_ = false;
        computed_.clear();
      }
    }
    // The instance goes while a crash can still print the calls that led to it.
    calls_.push_back("~NolkLLMInstance()");
    instance_.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!failed_ && seconds > max_seconds) fail("took " + std::to_string(seconds) + " s");
  }

  // The seed and every call so far with its code (the shape queries around each setInput not listed).
  std::string report(const std::string& why) const {
    std::string text = "call sequence of seed " + std::to_string(seed_) + ": " + why + "\n";
    for (size_t i = 0; i < calls_.size(); ++i) text += "  " + std::to_string(i + 1) + ". " + calls_[i] + "\n";
    return text;
  }

 private:
  int below(size_t n) { return static_cast<int>(rng_() % n); }

  template <class Call>
  int record(const std::string& text, Call call) {
    calls_.push_back(text);
    const int code = call();
    calls_.back() += " -> " + std::to_string(code);
    return code;
  }

  void fail(const std::string& why) {
    failed_ = true;
    ADD_FAILURE() << report(why);
  }

  int dataSize(int64_t count) {
    switch (below(8)) {
      case 0: return static_cast<int>(count);          // one byte an element
      case 1: return static_cast<int>(4 * count - 1);  // short
      case 2: return static_cast<int>(4 * count + 4);  // long
      default: return static_cast<int>(4 * count);
    }
  }

  // Every input at its declared shape, or one token at position 0 for an LLM net.
  std::vector<Feed> declaredFeeds() const {
    std::vector<Feed> feeds;
    for (size_t k = 0; k < (net_.llm ? 1 : net_.inputs.size()); ++k) feeds.push_back(declaredFeed(k));
    return feeds;
  }

  Feed declaredFeed(size_t k = 0) const {
    Feed f;
    f.name = net_.inputs[k];
    if (net_.llm) {
      f.step = true;
      f.dims = {1, 1};
      f.data_size = 4;
      return f;
    }
    f.dims.assign(net_.input_dims[k].begin(), net_.input_dims[k].end());
    f.data_size = static_cast<int>(4 * elements(f.dims));
    return f;
  }

  // A declared shape with one size set to 0, one less, one more, doubled or halved, or another batch.
  Feed classicFeed() {
    const size_t k = static_cast<size_t>(below(net_.inputs.size()));
    Feed f;
    f.name = below(10) == 0 ? kUnknownName : net_.inputs[k];
    std::array<int, 4> dims = net_.input_dims[k];
    const int change = below(6);
    if (change < 4) {
      int& v = dims[static_cast<size_t>(change)];
      const int op = below(5);
      v = op == 0 ? 0 : op == 1 ? v - 1 : op == 2 ? v + 1 : op == 3 ? 2 * v : v / 2;
    } else if (change == 4) {
      dims[0] = 1 + below(3);
    }
    // A negative size, alone or twice so that the count stays positive.
    if (below(6) == 0) {
      dims[static_cast<size_t>(below(4))] *= -1;
      if (below(2) == 0) dims[static_cast<size_t>(below(4))] *= -1;
    }
    f.dims.assign(dims.begin(), dims.end());
    f.data_size = dataSize(elements(f.dims));
    // The shape-array form takes a classic input as well.
    f.step = below(3) == 0;
    return f;
  }

  // An LLM step of none to past the cache's tokens, at a position before, inside or past the cache.
  Feed stepFeed() {
    const int cap = net_.max_seq_len;
    Feed f;
    f.step = true;
    f.name = below(10) == 0 ? kUnknownName : net_.inputs[0];
    const int t = tokens_[below(2)];
    const int rank = 1 + below(3);
    f.dims = rank == 1 ? std::vector<int>{t} : rank == 2 ? std::vector<int>{1, t} : std::vector<int>{1, t, 1};
    if (below(8) == 0) {
      int& v = f.dims[static_cast<size_t>(below(f.dims.size()))];
      v = v > 0 ? -v : -1;
    }
    f.data_size = dataSize(t);
    f.a = below(3) - 1;
    f.b = below(3) - 1;
    f.c = below(2) != 0;
    f.d = below(2) != 0;
    const int positions[] = {0, 0, 1, 2, cap - t, cap, cap + 1, -1, INT_MAX};
    f.n_past = positions[below(9)];
    return f;
  }

  // The feed's bytes: token ids or small floats, four bytes an element, else one byte each.
  std::vector<uint8_t> data(const Feed& f) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(f.data_size, 1)));
    if (f.data_size != 4 * elements(f.dims)) {
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 7);
      return bytes;
    }
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const int32_t id = static_cast<int32_t>(i / 4 % static_cast<size_t>(std::max(net_.vocab, 1)));
      const float value = static_cast<float>(i / 4 % 7);
      if (net_.llm) {
        std::memcpy(&bytes[i], &id, 4);
      } else {
        std::memcpy(&bytes[i], &value, 4);
      }
    }
    return bytes;
  }

  Shapes shapes() {
    Shapes all;
    for (const bool input : {true, false}) {
      for (const std::string& name : input ? net_.inputs : net_.outputs) {
        std::array<int, 5> s{};
        s[0] = input ? instance_->getInputShape(name.c_str(), s[1], s[2], s[3], s[4])
                     : instance_->getOutputShape(name.c_str(), s[1], s[2], s[3], s[4]);
        all.push_back(s);
      }
    }
    return all;
  }

  static std::string describe(const Shapes& shapes) {
    std::string text;
    for (const auto& s : shapes) {
      text += (text.empty() ? "" : ", ") + std::to_string(s[1]) + "x" + std::to_string(s[2]) + "x" +
              std::to_string(s[3]) + "x" + std::to_string(s[4]) + (s[0] != 0 ? " (" + std::to_string(s[0]) + ")" : "");
    }
    return text;
  }

  void setInput(const Feed& f) {
    const std::vector<uint8_t> bytes = data(f);
    std::vector<int> shape = f.dims;
    const Shapes before = shapes();
    const std::string text = f.text();
    const int code = recordFaulty(text, [&] { return giveInput(f, bytes, shape); });
    const Shapes after = shapes();
    if (code != 0 && after != before) {
      fail("the refused setInput changed the shapes (inputs, then outputs) from " + describe(before) + " to " +
           describe(after));
    }
    if (repeatable_ && !fired_ && text == last_feed_ && code != last_code_) {
      fail("the same setInput answered " + std::to_string(last_code_) + ", then " + std::to_string(code));
    }
    repeatable_ = !fired_;
    last_ = &f;
    last_feed_ = text;
    last_code_ = code;
    if (code == 0) {
      computed_.clear();
    } else if (!fired_ && !computed_.empty()) {
      // Refused for what it asked, not for memory: a classic net runs again on the inputs it had. An LLM
      // net keeps its last step's logits; its run is not repeated, since the step's later layers take
      // over the memory of its input.
      const bool ran = net_.llm || record("forward() after the refusal", [&] { return instance_->forward(); }) == 0;
      if (!ran || readAll() != computed_) fail("after the refused setInput the net no longer gives the outputs of before");
    }
    if (fired_ && code != 0) recovers();
  }

  // With one chance in five a call runs with one of its allocations failing, once or from then on (as
  // when memory is gone for good). Only the engine allocates inside `call`.
  // `points`: how many allocations the call may make, so that most faults land inside it.
  template <class Call>
  int recordFaulty(const std::string& text, Call call, size_t points = 60) {
    const bool inject = below(5) == 0;
    const long point = 1 + below(points);
    const FaultMode mode = below(2) == 0 ? FaultMode::kOnce : FaultMode::kFromThenOn;
    fired_ = false;
    const int code = record(text, [&] {
      if (!inject) return call();
      AllocFault fault(point, mode);
      const int result = call();
      fired_ = fault.fired();
      return result;
    });
    if (fired_) {
      calls_.back() += " (allocation " + std::to_string(point) + (mode == FaultMode::kOnce ? " failed)" : " on failed)");
    }
    return code;
  }

  // After a call refused for memory, a host's valid sequence (every input at its declared shape, a run)
  // gives a clean net's outputs.
  void recovers() {
    calls_.push_back("-- a valid sequence:");
    for (const Feed& f : declaredFeeds()) {
      if (setDeclared(f) != 0) return fail("a valid setInput after a refusal for memory was refused");
    }
    if (record("forward()", [&] { return instance_->forward(); }) != 0) {
      return fail("a valid run after a refusal for memory was refused");
    }
    if (readAll() != clean_) fail("a valid sequence after a refusal for memory differs from a clean net's");
    repeatable_ = false;
    computed_.clear();
  }

  // The feed's setInput, in its form; `shape` is the feed's dims, made before any fault is armed.
  int giveInput(const Feed& f, const std::vector<uint8_t>& bytes, std::vector<int>& shape) {
    if (!f.step) {
      return instance_->setInput(f.name.c_str(), bytes.data(), f.dims[0], f.dims[1], f.dims[2], f.dims[3],
                                 f.data_size);
    }
    return instance_->setInput(f.name.c_str(), bytes.data(), shape.data(), static_cast<int>(shape.size()),
                               f.data_size, f.a, f.b, f.c, f.d, f.n_past);
  }

  int setDeclared(const Feed& f) {
    const std::vector<uint8_t> bytes = data(f);
    std::vector<int> shape = f.dims;
    return record(f.text(), [&] { return giveInput(f, bytes, shape); });
  }

  // Every output whole, or none when one is refused.
  Outputs readAll() {
    Outputs outs;
    for (const std::string& name : net_.outputs) {
      int64_t count = 0;
      if (!outputCount(name, count)) return {};
      std::vector<float> out(static_cast<size_t>(count));
      if (record("getOutput(\"" + name + "\")", [&] { return instance_->getOutput(name.c_str(), out.data()); }) != 0) {
        return {};
      }
      outs.push_back(std::move(out));
    }
    return outs;
  }

  const std::string& output() { return net_.outputs[static_cast<size_t>(below(net_.outputs.size()))]; }

  // Asks the output's shape; false when it is refused or too large to copy out.
  bool outputCount(const std::string& name, int64_t& count) {
    int n = 0, c = 0, h = 0, w = 0;
    const int code = record("getOutputShape(\"" + name + "\")",
                            [&] { return instance_->getOutputShape(name.c_str(), n, c, h, w); });
    calls_.back() += " " + std::to_string(n) + "x" + std::to_string(c) + "x" + std::to_string(h) + "x" +
                     std::to_string(w);
    count = elements({n, c, h, w});
    return code == 0 && n >= 0 && c >= 0 && h >= 0 && w >= 0 && count <= kLargestOutput;
  }

  void wholeOutput() {
    const std::string& name = output();
    int64_t count = 0;
    if (!outputCount(name, count)) return;
    OutputBuffer out(count);
    const int code = recordFaulty("getOutput(\"" + name + "\") into " + std::to_string(count) + " floats",
                                  [&] { return instance_->getOutput(name.c_str(), out.data()); });
    if (!out.canaryIntact()) fail("getOutput wrote past the " + std::to_string(count) + " floats of the shape");
    if (fired_ && code != 0) recovers();
  }

  // A slice inside, at the edge of or past the output; a length of 0 or less asks for the whole output.
  void sliceOutput() {
    const std::string& name = output();
    int64_t count = 0;
    if (!outputCount(name, count)) return;
    const int n = static_cast<int>(count);
    const int offsets[] = {0, 1, below(static_cast<size_t>(n) + 1), n, -1};
    const int offset = offsets[below(5)];
    const int lengths[] = {n - offset, 1, 1 + below(static_cast<size_t>(n) + 1), n + 1 - offset, 0, -1};
    const int length = lengths[below(6)];
    const int64_t floats = length > 0 ? length : count;
    OutputBuffer out(floats);
    const int code = recordFaulty("getOutput(\"" + name + "\", offset " + std::to_string(offset) + ", length " + std::to_string(length) +
               ") into " + std::to_string(floats) + " floats",
           [&] { return instance_->getOutput(name.c_str(), out.data(), offset, length); });
    if (!out.canaryIntact()) fail("getOutput wrote past the " + std::to_string(floats) + " floats asked for");
    if (fired_ && code != 0) recovers();
  }

  void inputShape() {
    const std::string name =
        below(5) == 0 ? kUnknownName : net_.inputs[static_cast<size_t>(below(net_.inputs.size()))];
    int n = 0, c = 0, h = 0, w = 0;
    record("getInputShape(\"" + name + "\")", [&] { return instance_->getInputShape(name.c_str(), n, c, h, w); });
    calls_.back() += " " + std::to_string(n) + "x" + std::to_string(c) + "x" + std::to_string(h) + "x" +
                     std::to_string(w);
  }

  // A build asks for some thousands of allocations; one refused for memory keeps the net held before.
  void rebuild() {
    const int code = recordFaulty("createNeuralNetwork", [&] { return net_.build(*instance_); }, 2500);
    if (code != 0 && !fired_) return fail("the rebuild of a net that built was refused");
    repeatable_ = false;
    computed_.clear();
    if (code != 0) recovers();
  }

  // A run; the outputs it gives are what a refused setInput must leave.
  void run() {
    const int code = recordFaulty("forward()", [&] { return instance_->forward(); });
    computed_.clear();
    if (code == 0) {
      computed_ = readAll();
    } else if (fired_) {
      recovers();
    }
  }

  const SequenceNet& net_;
  const Outputs& clean_;  // a clean net's outputs after the declared inputs and a run
  const uint32_t seed_;
  std::mt19937 rng_;
  int tokens_[2] = {};
  std::vector<Feed> pool_;
  const Feed* last_ = nullptr;  // in pool_
  std::vector<std::string> calls_;
  std::unique_ptr<NolkLLMInstance> instance_ = std::make_unique<NolkLLMInstance>();
  bool failed_ = false;
  // The last setInput and its code, and whether only runs, reads and shape queries came after it.
  bool repeatable_ = false;
  std::string last_feed_;
  int last_code_ = 0;
  bool fired_ = false;  // whether the last call made through recordFaulty had an allocation fail
  // The outputs of the last run while no setInput has taken since; empty when there are none.
  Outputs computed_;
};

#if defined(__SANITIZE_ADDRESS__)
void printCurrentSequence() {
  if (g_current != nullptr) std::fputs(g_current->report("the process ends").c_str(), stderr);
}

// GCC links the address and the undefined-behaviour sanitizers as two libraries, each calling its own
// death callback.
void printSequenceAtSanitizerDeath() {
  __sanitizer_set_death_callback(printCurrentSequence);
  if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    using Setter = void (*)(void (*)());
    if (auto set = reinterpret_cast<Setter>(dlsym(ubsan, "__sanitizer_set_death_callback"))) {
      set(printCurrentSequence);
    }
  }
}
#endif

}  // namespace

void fuzzCallSequences(const SequenceNet& net, int sequences, uint32_t seed, double max_seconds) {
#if defined(__SANITIZE_ADDRESS__)
  printSequenceAtSanitizerDeath();
#endif
  Outputs clean;
  {
    LogCapture log;
    Sequence first(net, clean, seed * 1000);
    clean = first.validSequence();
    ASSERT_FALSE(clean.empty()) << first.report("a clean net refused the declared inputs");
  }
  // The first failing sequence of a net is the one to read; the ones after it mostly repeat it.
  for (int i = 0; i < sequences; ++i) {
    LogCapture log;
    Sequence sequence(net, clean, seed * 1000 + static_cast<uint32_t>(i));
    g_current = &sequence;
    sequence.run(max_seconds);
    g_current = nullptr;
    if (sequence.failed()) break;
  }
}

}  // namespace nolktest
