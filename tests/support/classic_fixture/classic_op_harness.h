// Classic operators run the way a net runs them: the model goes through the classic net description
// and NetSpace::init (the real creator, weight set-up and resize pass), then inputs are given as raw
// blocks in the net's layout and outputs read raw (the public API would convert and dequantise them).
// Every output block is filled with a sentinel before each forward and has guard bytes after it, so a
// kernel that writes past its output is caught.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inference/core/container.h"
#include "inference/core/layer.h"
#include "inference/core/mem_block.h"
#include "inference/core/netspace.h"
#include "tests/support/classic_fixture/blocked_layout.h"
#include "tests/support/classic_fixture/classic_model.h"

namespace nolktest {

struct ClassicOpOptions {
  int threads = 1;
  bool dot_product = true;  // the dot-product kernels where the core has them; false forces the plain ones
};

class ClassicOpHarness {
 public:
  static constexpr uint8_t kSentinel = 0xA5;
  static constexpr size_t kGuardBytes = 64;

  // Builds the model; status() tells whether it was accepted. Blocks get kGuardBytes of guard unless
  // the model asks for more.
  explicit ClassicOpHarness(ClassicModel model, ClassicOpOptions options = {});
  ~ClassicOpHarness();
  ClassicOpHarness(const ClassicOpHarness&) = delete;
  ClassicOpHarness& operator=(const ClassicOpHarness&) = delete;

  // 0 when built; else the description's code, or 301 when the net space refused the model.
  int status() const { return status_; }
  nolkllm::NetSpace& net() { return *net_; }
  // The operator of a layer, or null.
  nolkllm::Operator* op(const std::string& layer) const;
  // A feature map by name (inputs and outputs of the net), or null.
  nolkllm::FeatureMap* feature(const std::string& name) const;

  // Gives input `name` the shape `dims` (resized without reallocation, within the model's capacity)
  // and copies `block`, raw data in the net's layout, into its memory. False when refused.
  template <class T>
  bool setInput(const std::string& name, const std::vector<int>& dims, const std::vector<T>& block) {
    return setInputBytes(name, dims, block.data(), block.size() * sizeof(T));
  }
  // Fills every output's memory with kSentinel, then runs the net; false when a layer fails.
  bool forward();

  // The whole block of an output in the net's layout (blocked count of its current shape).
  template <class T>
  std::vector<T> output(const std::string& name) const {
    const nolkllm::FeatureMap* map = feature(name);
    const auto* data = static_cast<const T*>(map->memBlock()->data_);
    return std::vector<T>(data, data + extent(map));
  }
  // Whether the output's memory past its block still holds the sentinel.
  bool guardIntact(const std::string& name) const;

 private:
  bool setInputBytes(const std::string& name, const std::vector<int>& dims, const void* data, size_t bytes);
  size_t extent(const nolkllm::FeatureMap* map) const;

  ClassicModel model_;
  std::map<int32_t, int32_t> capacity_;  // block elements by feature-map id
  std::vector<std::string> input_names_, output_names_;
  std::vector<uint8_t> bytes_;
  std::unique_ptr<nolkllm::NetSpace> net_;
  int status_ = 0;
};

// Builds `model` with errors logged: how many log lines contain `message` when the net refuses it
// (status 301), -1 when it is accepted or fails otherwise.
int refusalMessages(ClassicModel model, const std::string& message);

}  // namespace nolktest
