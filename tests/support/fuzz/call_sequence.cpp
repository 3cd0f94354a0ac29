#include "tests/support/fuzz/call_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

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

class Sequence;
const Sequence* g_current = nullptr;  // the sequence running, for the print at a crash

class Sequence {
 public:
  // `clean_logits`: what one token at position 0 gives on a fresh LLM net, for the checks after failed
  // allocations.
  Sequence(const SequenceNet& net, uint32_t seed, const std::vector<float>* clean_logits = nullptr)
      : net_(net), seed_(seed), rng_(seed), clean_logits_(clean_logits) {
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

  void run(double max_seconds) {
    const auto start = std::chrono::steady_clock::now();
    if (record("createNeuralNetwork", [&] { return net_.build(*instance_); }) != 0) fail("the net did not build");
    const int length = 10 + below(31);
    const int rebuild_at = below(3) == 0 ? length / 2 : -1;
    for (int i = 0; i < length && !failed_; ++i) {
      if (net_.fail_allocation && below(8) == 0) {
        failedAllocation();
        continue;
      }
      const int r = below(100);
      if (i == rebuild_at) {
        rebuild();
      } else if (r < 35) {
        // A host retries a call now and then, whatever it answered.
        setInput(last_ != nullptr && below(3) == 0 ? *last_ : pool_[static_cast<size_t>(below(kPoolSize))]);
      } else if (r < 55) {
        record("forward()", [&] { return instance_->forward(); });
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

  // The first input at its declared shape, or one token at position 0 for an LLM net.
  Feed declaredFeed() const {
    Feed f;
    f.name = net_.inputs[0];
    if (net_.llm) {
      f.step = true;
      f.dims = {1, 1};
      f.data_size = 4;
      return f;
    }
    f.dims.assign(net_.input_dims[0].begin(), net_.input_dims[0].end());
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
    f.dims.assign(dims.begin(), dims.end());
    f.data_size = dataSize(elements(f.dims));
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
    const Shapes before = shapes();
    const std::string text = f.text();
    const int code = record(text, [&] {
      if (!f.step) {
        return instance_->setInput(f.name.c_str(), bytes.data(), f.dims[0], f.dims[1], f.dims[2], f.dims[3],
                                   f.data_size);
      }
      std::vector<int> shape = f.dims;
      return instance_->setInput(f.name.c_str(), bytes.data(), shape.data(), static_cast<int>(shape.size()),
                                 f.data_size, f.a, f.b, f.c, f.d, f.n_past);
    });
    const Shapes after = shapes();
    if (code != 0 && after != before) {
      fail("the refused setInput changed the shapes (inputs, then outputs) from " + describe(before) + " to " +
           describe(after));
    }
    if (repeatable_ && text == last_feed_ && code != last_code_) {
      fail("the same setInput answered " + std::to_string(last_code_) + ", then " + std::to_string(code));
    }
    repeatable_ = true;
    last_ = &f;
    last_feed_ = text;
    last_code_ = code;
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
    record("getOutput(\"" + name + "\") into " + std::to_string(count) + " floats",
           [&] { return instance_->getOutput(name.c_str(), out.data()); });
    if (!out.canaryIntact()) fail("getOutput wrote past the " + std::to_string(count) + " floats of the shape");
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
    record("getOutput(\"" + name + "\", offset " + std::to_string(offset) + ", length " + std::to_string(length) +
               ") into " + std::to_string(floats) + " floats",
           [&] { return instance_->getOutput(name.c_str(), out.data(), offset, length); });
    if (!out.canaryIntact()) fail("getOutput wrote past the " + std::to_string(floats) + " floats asked for");
  }

  void inputShape() {
    const std::string name =
        below(5) == 0 ? kUnknownName : net_.inputs[static_cast<size_t>(below(net_.inputs.size()))];
    int n = 0, c = 0, h = 0, w = 0;
    record("getInputShape(\"" + name + "\")", [&] { return instance_->getInputShape(name.c_str(), n, c, h, w); });
    calls_.back() += " " + std::to_string(n) + "x" + std::to_string(c) + "x" + std::to_string(h) + "x" +
                     std::to_string(w);
  }

  // LLM nets with the seam: a step, a run or a rebuild with one allocation failing, at a point inside
  // the call (the small decoder's steps make under 200 allocations, its build some 2000) or past its
  // end, when the call just succeeds; then a clean step.
  void failedAllocation() {
    const int kind = below(3);
    const long n = 1 + below(kind == 2 ? 2200 : 200);
    const Feed& f = pool_[static_cast<size_t>(below(kPoolSize))];
    const std::vector<uint8_t> bytes = data(f);
    std::vector<int> shape = f.dims;
    auto call = [&]() -> int {
      if (kind == 1) return instance_->forward();
      if (kind == 2) return net_.build(*instance_);
      if (!f.step) {
        return instance_->setInput(f.name.c_str(), bytes.data(), shape[0], shape[1], shape[2], shape[3], f.data_size);
      }
      return instance_->setInput(f.name.c_str(), bytes.data(), shape.data(), static_cast<int>(shape.size()),
                                 f.data_size, f.a, f.b, f.c, f.d, f.n_past);
    };
    const std::string text = kind == 0 ? f.text() : kind == 1 ? "forward()" : "createNeuralNetwork";
    const Shapes before = shapes();
    bool threw = false;
    const int code = record(text + " failing allocation " + std::to_string(n), [&] {
      try {
        return net_.fail_allocation(n, call);
      } catch (...) {
        threw = true;
        return -1;
      }
    });
    if (threw) return fail("an exception left the call");
    if (kind == 0 && code != 0 && shapes() != before) {
      return fail("the refused setInput changed the shapes (inputs, then outputs) from " + describe(before) +
                  " to " + describe(shapes()));
    }
    cleanStep();
  }

  // One token at position 0, run and read: a fresh net's logits, whatever came before.
  void cleanStep() {
    repeatable_ = false;
    int shape[] = {1, 1};
    const int32_t token = 0;
    const std::string& name = net_.outputs[0];
    std::vector<float> logits(clean_logits_->size());
    if (record("setInput(\"" + net_.inputs[0] + "\", [1x1], 4 bytes)", [&] {
          return instance_->setInput(net_.inputs[0].c_str(), &token, shape, 2, 4, 0, 0, false, false, 0);
        }) != 0 ||
        record("forward()", [&] { return instance_->forward(); }) != 0 ||
        record("getOutput(\"" + name + "\")", [&] { return instance_->getOutput(name.c_str(), logits.data()); }) != 0) {
      return fail("a clean step was refused after a failed allocation");
    }
    if (logits != *clean_logits_) fail("a clean step after a failed allocation gave other logits than a fresh net");
  }

  void rebuild() {
    if (record("createNeuralNetwork", [&] { return net_.build(*instance_); }) != 0) {
      return fail("the rebuild of a net that built was refused");
    }
    repeatable_ = false;
  }

  const SequenceNet& net_;
  const uint32_t seed_;
  std::mt19937 rng_;
  const std::vector<float>* clean_logits_;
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

// One token at position 0 on a freshly built LLM net: its logits, or empty when a call fails.
std::vector<float> freshNetLogits(const SequenceNet& net) {
  LogCapture log;
  NolkLLMInstance instance;
  int shape[] = {1, 1};
  const int32_t token = 0;
  std::vector<float> logits(static_cast<size_t>(net.vocab));
  if (net.build(instance) != 0 ||
      instance.setInput(net.inputs[0].c_str(), &token, shape, 2, 4, 0, 0, false, false, 0) != 0 ||
      instance.forward() != 0 || instance.getOutput(net.outputs[0].c_str(), logits.data()) != 0) {
    return {};
  }
  return logits;
}

}  // namespace

void fuzzCallSequences(const SequenceNet& net, int sequences, uint32_t seed, double max_seconds) {
#if defined(__SANITIZE_ADDRESS__)
  printSequenceAtSanitizerDeath();
#endif
  std::vector<float> clean;
  if (net.fail_allocation) {
    clean = freshNetLogits(net);
    ASSERT_FALSE(clean.empty()) << "a fresh net's step failed";
  }
  // The first failing sequence of a net is the one to read; the ones after it mostly repeat it.
  for (int i = 0; i < sequences; ++i) {
    LogCapture log;
    Sequence sequence(net, seed * 1000 + static_cast<uint32_t>(i), &clean);
    g_current = &sequence;
    sequence.run(max_seconds);
    g_current = nullptr;
    if (sequence.failed()) break;
  }
}

}  // namespace nolktest
