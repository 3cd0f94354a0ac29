/*
 * Runs one operator the way a net step does. The constructor builds a CPU runtime and points its
 * fp16 lookup tables into the shared table block. Each added feature map gets a block in blocks_,
 * either its own or an input's, and each weight tensor points into a byte copy the harness owns.
 * Features and weights must be added before create, which hands the current input, output and
 * weight lists to the runtime, and create must come before resize and forward. resize resizes and
 * reallocates the blocks, fills the outputs and copies the input bytes in; forward then runs the
 * operator.
 */
#include "tests/support/llm_op_harness/llm_op_harness.h"

#include <random>
#include <stdexcept>

#include "inference/core/llm/llm_weights_format.h"
#include "tests/support/llm_fixture/llm_tables.h"

namespace nolktest {

using namespace nolkllm;

LLMOpHarness::LLMOpHarness(int data_type, int threads) {
  RuntimeConfig config;
  config.power_mode = -1;
  config.num_threads = threads;
  config.data_type = data_type;
  config.keep_model = false;
  // The creator returns a base pointer, which is cast to CPURuntime; a null result throws.
  runtime_.reset(static_cast<CPURuntime*>(CPURuntimeCreator().create(config)));
  if (!runtime_) throw std::runtime_error("no CPU runtime");
  runtime_->num_threads_ = threads;
  // Each block its own allocation, so an access past a block is an access past its allocation.
  runtime_->setMemoryOption(true, {});
  // The runtime keeps pointers into the table block, not copies, so that block must outlive the
  // runtime.
  const char* tables = llmTableBlock().data();
  runtime_->table_f16_to_f32_ = tables + llm_weights::kTableF16ToF32Offset;
  runtime_->table_gelu_f16_ = tables + llm_weights::kTableGeluF16Offset;
  runtime_->table_silu_f16_ = tables + llm_weights::kTableSiluF16Offset;
  runtime_->table_exp_f16_ = tables + llm_weights::kTableExpF16Offset;
  layer_.name = "op";
  // The operator finds its features' blocks through this pointer to the harness's block set.
  layer_.block_set = &blocks_;
}

LLMOpHarness::~LLMOpHarness() {
  // The operator is destroyed before the blocks it works on are released, and blocks are released
  // only after an allocation has succeeded.
  op_.reset();
  if (allocated_) runtime_->releaseMemBlocks(&blocks_);
}

FeatureMap* LLMOpHarness::addFeature(const std::vector<int>& shape, int elem_size, bool is_output,
                                     CPUMemBlock* shared) {
  // The feature's index is also its id, its name and its block-set key: the third feature added
  // gets id 2 and the name "f2".
  const int id = static_cast<int>(features_.size());
  auto map = std::make_unique<FeatureMap>(FeatureMap::FeatureInfo{"f" + std::to_string(id), id, shape, 0},
                                          static_cast<int>(shape.size()));
  CPUMemBlock* block = shared;
  if (block == nullptr) {
    block = new CPUMemBlock(static_cast<int>(features_.size()));
    // An elem_size of 0 or less falls back to the element size of the runtime's data type.
    block->elem_size_ = elem_size > 0 ? elem_size : elementSize(runtime_->data_type_);
    blocks_.insert(NOLK_ARM_CPU, block);
  }
  // A shared block ends up mapped under both the input's id and this feature's id.
  blocks_.mapInsert(NOLK_ARM_CPU, id, block);
  FeatureMap* raw = map.get();
  features_.push_back(Feature{std::move(map), is_output, ""});
  (is_output ? outputs_ : inputs_).push_back(raw);
  return raw;
}

FeatureMap* LLMOpHarness::addInput(const std::vector<int>& shape, int elem_size) {
  return addFeature(shape, elem_size, false, nullptr);
}

FeatureMap* LLMOpHarness::addOutput(const std::vector<int>& declared_shape, int elem_size) {
  return addFeature(declared_shape, elem_size, true, nullptr);
}

FeatureMap* LLMOpHarness::addOutputInBlockOf(FeatureMap* input, const std::vector<int>& declared_shape) {
  // Finds the input's block by the input's id; elem_size goes unused here because the block
  // already exists.
  return addFeature(declared_shape, 0, true, static_cast<CPUMemBlock*>(blocks_.find(NOLK_ARM_CPU, input->id_)));
}

Tensor* LLMOpHarness::addWeight(const std::vector<int>& shape, int data_type, const std::string& data,
                                const std::string& scales) {
  Tensor::TensorInfo info;
  info.name = "w" + std::to_string(weights_.size());
  info.data_type = data_type;
  info.has_data = true;
  info.shape = shape;
  auto tensor = std::make_unique<Tensor>(info, static_cast<int>(shape.size()));
  // The copy lives in a heap string whose address does not move as weight_bytes_ grows, so memory_
  // stays valid while the harness lives.
  weight_bytes_.push_back(std::make_unique<std::string>(data));
  tensor->memory_ = &(*weight_bytes_.back())[0];
  tensor->data_type_ = data_type;
  if (!scales.empty()) {
    weight_bytes_.push_back(std::make_unique<std::string>(scales));
    tensor->second_region_ = &(*weight_bytes_.back())[0];
    // Every tensor given a scale plane gets a group size of 32.
    tensor->group_size_ = 32;
  }
  weights_.push_back(tensor.get());
  weight_tensors_.push_back(std::move(tensor));
  return weights_.back();
}

void LLMOpHarness::setInputBytes(FeatureMap* input, const std::string& bytes) {
  for (Feature& feature : features_) {
    if (feature.map.get() == input) feature.input_bytes = bytes;
  }
}

Operator* LLMOpHarness::create(int op_type) {
  op_.reset(runtime_->create(inputs_, outputs_, weights_, &layer_, op_type));
  return op_.get();
}

int LLMOpHarness::resize() {
  // Inputs keep the shapes the test gave them and outputs start from their current shapes (an operator
  // whose resize leaves its output alone still has a block for it); the operator's resize grows them.
  blocks_.resetAllBlockSize(NOLK_ARM_CPU);
  // Input counts come from the dims the test gave; output counts are left to the operator's
  // resize.
  for (FeatureMap* input : inputs_) input->count_ = static_cast<int>(elementCount(input->dims_));
  for (const Feature& feature : features_) {
    // A block shared by an input and an output is resized once for each of them.
    feature.map->memBlock()->resize(feature.map->dims_, runtime_->data_format_);
  }
  const int result = op_->resize();
  // When the operator's resize fails, the blocks are not reallocated and allocated_ keeps its
  // value.
  if (result != 0) return result;
  const int alloc = runtime_->allocMemBlocks(&blocks_);
  if (alloc != 0) return alloc;
  allocated_ = true;
  for (Feature& feature : features_) {
    MemBlock* block = feature.map->memBlock();
    if (feature.is_output && block != nullptr) {
      bool shared = false;
      // Outputs that share an input's block are not filled; the fill covers size_ × elem_size_
      // bytes of the block.
      for (FeatureMap* input : inputs_) shared = shared || input->memBlock() == block;
      if (!shared) std::memset(block->data_, kOutputFill, static_cast<size_t>(block->size_) * block->elem_size_);
    }
  }
  for (Feature& feature : features_) {
    const std::string& bytes = feature.input_bytes;
    MemBlock* block = feature.map->memBlock();
    const size_t capacity = static_cast<size_t>(block->size_) * block->elem_size_;
    // Example: an fp16 input of shape {2, 3} has a 12-byte block, so 16 bytes throw. Outputs carry
    // no bytes and are skipped. Copying after the fill keeps an input's data in a block it shares
    // with an output.
    if (bytes.size() > capacity) throw std::runtime_error("input data larger than its block");
    if (!bytes.empty()) std::memcpy(block->data_, bytes.data(), bytes.size());
  }
  return 0;
}

int LLMOpHarness::forward() { return op_->forward(); }

int LLMOpHarness::run() {
  const int result = resize();
  // forward runs only when resize returned 0.
  return result != 0 ? result : forward();
}

std::vector<float> randomFloats(size_t n, float lo, float hi, unsigned seed) {
  // For a given seed and standard library the sequence is the same on every run, so tests can be
  // repeated.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<float> randomFloats(size_t n, unsigned seed) { return randomFloats(n, -4.0f, 4.0f, seed); }

std::vector<uint16_t> toHalves(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = floatToHalf(v[i]);
  return h;
}

}  // namespace nolktest
