/*
 * Builds a net from a ClassicModel with every memory block enlarged by at least kGuardBytes, then
 * lets a test set inputs, run forward and inspect each output's slack. forward() fills each output
 * block's whole capacity with kSentinel first, so guardIntact() sees any byte written between the
 * output's blocked element count and the block's end. status() holds the creation result, and 301
 * means the net refused to initialise.
 */
#include "tests/support/classic_fixture/classic_op_harness.h"

#include <algorithm>

#include "inference/core/net.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace nolktest {

ClassicOpHarness::ClassicOpHarness(ClassicModel model, ClassicOpOptions options)
    : model_(std::move(model)), net_(new nolkllm::NetSpace()) {
  // A larger guard set in the model is kept. Otherwise every block gets at least kGuardBytes of
  // slack past its shape for the sentinel check.
  model_.guard_bytes = std::max(model_.guard_bytes, kGuardBytes);
  // Capacities come from the same model that finish() writes block sizes from, so the two agree.
  capacity_ = model_.blockElements();
  for (const ClassicLayer& layer : model_.layers) {
    if (layer.type == "DataInput") input_names_.push_back(layer.name);
  }
  const std::vector<std::string> outputs =
      model_.outputs.empty() ? std::vector<std::string>{model_.layers.back().name} : model_.outputs;
  for (const ClassicLayer& layer : model_.layers) {
    if (std::find(outputs.begin(), outputs.end(), layer.name) == outputs.end()) continue;
    for (size_t k = 0; k < layer.outputs.size(); ++k) {
      // Same naming rule as the top names finish() writes, so feature() can find each output by
      // that name.
      output_names_.push_back(layer.outputs.size() == 1 ? layer.name : layer.name + "_" + std::to_string(k));
    }
  }
  bytes_ = model_.finish();
  nolkllm::BuildRecord record;
  record.device_type = 0;
  record.output_format = "NCHW";
  record.runtime_config.num_threads = options.threads;
  nolkllm::NetInfo info;
  status_ = nolkllm::createClassicNetInfo(bytes_.data(), static_cast<int>(bytes_.size()), info, record);
  // On failure the net stays uninitialised and feature() returns null from then on.
  if (status_ != 0) return;
  // The options can only switch dot-product use off. They never enable it when the record has it
  // off.
  record.runtime_config.neon_dotprod = record.runtime_config.neon_dotprod && options.dot_product;
  // 301 also marks a refused init, which refusalMessages() relies on.
  if (!net_->init(info, record) || !net_->initialized()) status_ = 301;
}

ClassicOpHarness::~ClassicOpHarness() = default;

nolkllm::Operator* ClassicOpHarness::op(const std::string& layer) const {
  for (const auto& l : net_->layers()) {
    // Returns null when no layer has that name.
    if (l->name() == layer) return static_cast<const nolkllm::Layer&>(*l).op().get();
  }
  return nullptr;
}

nolkllm::FeatureMap* ClassicOpHarness::feature(const std::string& name) const {
  if (status_ != 0) return nullptr;
  // Input names are searched before output names, and a name in neither list gives null.
  if (std::find(input_names_.begin(), input_names_.end(), name) != input_names_.end()) {
    return net_->getInputTensor(name.c_str());
  }
  if (std::find(output_names_.begin(), output_names_.end(), name) != output_names_.end()) {
    return net_->getOutputTensor(name.c_str());
  }
  return nullptr;
}

size_t ClassicOpHarness::extent(const nolkllm::FeatureMap* map) const {
  // Counts blocked elements, padding lanes included: [1, 5, 2, 2] in NC4HW4 gives 2 * 4 * 4 = 32.
  return static_cast<size_t>(blockedCount(map->dims_, model_.channelBlock()));
}

bool ClassicOpHarness::setInputBytes(const std::string& name, const std::vector<int>& dims, const void* data,
                                     size_t bytes) {
  nolkllm::FeatureMap* map = feature(name);
  if (map == nullptr || status_ != 0) return false;
  const size_t capacity = static_cast<size_t>(capacity_.at(map->id_)) * model_.elementSize();
  // Data larger than the block's whole capacity, guard included, is refused before anything is
  // resized.
  if (bytes > capacity) return false;
  // Resizes only when the dims change, so repeated calls with the same shape keep the block as it
  // is.
  if (map->dims_ != dims && !net_->resizeMemBlock(map, dims, false)) return false;
  // Copies raw bytes, so the caller passes data already in the net's blocked layout.
  std::memcpy(map->memBlock()->data_, data, bytes);
  return true;
}

bool ClassicOpHarness::forward() {
  for (const std::string& name : output_names_) {
    const nolkllm::FeatureMap* map = feature(name);
    // Fills the whole capacity rather than the extent, so a write into the guard region shows
    // afterwards.
    std::memset(map->memBlock()->data_, kSentinel, static_cast<size_t>(capacity_.at(map->id_)) * model_.elementSize());
  }
  return net_->forward();
}

bool ClassicOpHarness::guardIntact(const std::string& name) const {
  const nolkllm::FeatureMap* map = feature(name);
  const auto* data = static_cast<const uint8_t*>(map->memBlock()->data_);
  const size_t end = static_cast<size_t>(capacity_.at(map->id_)) * model_.elementSize();
  // The check starts after the current dims' extent, so it follows any resize done by
  // setInputBytes().
  for (size_t i = extent(map) * model_.elementSize(); i < end; ++i) {
    if (data[i] != kSentinel) return false;
  }
  return true;
}

int refusalMessages(ClassicModel model, const std::string& message) {
  NolkLogLevel level(4);
  LogCapture log;
  // Returns -1 unless creation ended with 301. Otherwise it returns the captured log's count for
  // `message`.
  return ClassicOpHarness(std::move(model)).status() == 301 ? log.count(message) : -1;
}

}  // namespace nolktest
