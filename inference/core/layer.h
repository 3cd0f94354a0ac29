// Layers of a net, the value that describes one layer to the runtime, and the base of every operator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nolk_export.h"

namespace nolkllm {

class Runtime;
class Tensor;
class FeatureMap;
class MemBlockSet;
class IntermediateBuffer;

// Id of the model's source framework: "tensorflow" 0, "caffe" 1, "pytorch" 2, "onnx" 3, "tflite" 4,
// anything else -1 (exact, case-sensitive).
int getFrameworkId(const std::string& name);

class LayerInfo {
 public:
  virtual ~LayerInfo() = default;

  std::string name;
  std::string type;                     // "DataInput" marks a data-input layer
  const void* layer_table = nullptr;    // the lite model's layer table (classic layers)
  int32_t op_type = 0;                  // LLM op type; 0 for classic layers
  std::vector<int32_t> input_ids;
  std::vector<int32_t> output_ids;
  int32_t reserved = 0;
  std::vector<Tensor*> weights;         // borrowed
  std::vector<FeatureMap*> inputs;      // borrowed
  std::vector<FeatureMap*> outputs;     // borrowed
  MemBlockSet* block_set = nullptr;     // borrowed
  MemBlockSet* common_block_set = nullptr;
  int32_t id = 0;
};

class NOLK_EXPORT Operator {
 public:
  explicit Operator(Runtime* runtime);
  virtual ~Operator() = default;
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // Sizes outputs and scratch for the current input shapes; 0 on success.
  virtual int resize() = 0;
  // Computes; 0 on success.
  virtual int forward() = 0;
  virtual int reserved() = 0;

  bool valid() const { return valid_; }

 protected:
  Runtime* runtime_;
  int32_t framework_id_ = -1;
  int32_t data_format_ = 0;
  int32_t data_type_ = 0;
  bool valid_ = false;
  bool flag_ = false;
  bool neon_dotprod_ = false;
  int32_t llm_op_index_ = 0;
  IntermediateBuffer* intermediate_buffer_ = nullptr;
};

class LayerObject {
 public:
  LayerObject(Runtime* runtime, const LayerInfo& info);
  virtual ~LayerObject() = default;
  LayerObject(const LayerObject&) = delete;
  LayerObject& operator=(const LayerObject&) = delete;

  virtual int resize() = 0;
  virtual int forward() = 0;
  virtual int reserved() = 0;

  bool valid() const { return valid_; }
  const std::string& name() const { return name_; }
  int32_t id() const { return id_; }

 protected:
  Runtime* runtime_;
  std::vector<Tensor*> weights_;
  std::vector<FeatureMap*> inputs_;
  std::vector<FeatureMap*> outputs_;
  bool valid_ = false;
  std::string name_;
  int32_t id_ = -1;
};

// A classic layer: one operator, created by the runtime from the layer's description.
class Layer : public LayerObject {
 public:
  Layer(Runtime* runtime, const LayerInfo& info);

  int resize() override;
  int forward() override;
  int reserved() override { return 0; }

  const std::shared_ptr<Operator>& op() const { return op_; }

 private:
  std::shared_ptr<Operator> op_;
};

}  // namespace nolkllm
