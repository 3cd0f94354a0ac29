// Named arrays of the graph: feature maps (activations, whose data lives in a memory block) and tensors
// (constants, whose data lies in the model's weights area).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nolkllm {

class MemBlock;

// |product of dims| computed in 64 bits; -1 when it does not fit an int. An empty shape gives `empty`.
int64_t elementCount(const std::vector<int>& dims, int64_t empty = 1);

// The elements a host's read of `length` elements from `offset` takes of `name`'s `count` (all of them
// for a length of 0 or less), or -1, logged as the caller's (`file`, `func`), when the slice does not
// lie inside them.
int64_t sliceCount(int64_t count, int offset, int length, const std::string& name, const char* file,
                   const char* func);

class Container {
 public:
  virtual ~Container() = default;

  // Element i of the shape; out of range logs and yields 0.
  int dim(int i) const;

  std::string name_;
  std::vector<int> dims_;  // NCHW order
  // Feature maps: false. Tensors: the runtime must size and bind constant data.
  bool has_data_ = false;
  // |product of dims|; -1 for a shape whose count overflows an int (refused by blocks and copies).
  int count_ = 0;
  int id_ = 0;
  int graph_id_ = -1;
  // A feature map's memory block (not owned), or a tensor's data address.
  void* memory_ = nullptr;

 protected:
  // Takes the shape, or ndims zeros when the description has none (the count then comes at binding).
  void setShape(const std::vector<int>& shape, int ndims);
};

class FeatureMap : public Container {
 public:
  struct FeatureInfo {
    std::string name;
    int id = 0;
    std::vector<int> shape;
    int data_format = 0;
  };

  FeatureMap(const FeatureInfo& info, int ndims);

  MemBlock* memBlock() const { return static_cast<MemBlock*>(memory_); }
  void setMemBlock(MemBlock* block) { memory_ = block; }

  // Per-tensor quantisation of 8-bit data.
  float scale_ = 0.0f;
  int zero_point_ = 0;
  int data_format_ = 0;
  // Quantisation parameters of the whole-graph runtime (device type 5).
  int device_param0_ = 0;
  int device_param1_ = 0;
};

class Tensor : public Container {
 public:
  static constexpr int kRoleFullShape = 500;
  static constexpr int kRoleOneValue = 501;

  struct TensorInfo {
    std::string name;
    int data_type = 0;
    int index = 0;
    int id = 0;
    int64_t data_offset = 0;
    bool has_data = false;
    std::vector<int> shape;
    int role = kRoleFullShape;
    int role_extra = 0;
    int64_t fp16_offset = 0;
  };

  Tensor(const TensorInfo& info, int ndims);
  ~Tensor() override;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  void* buffer_ = nullptr;  // owned, released with free()
  int64_t reserved_ = -1;
  int64_t data_offset_ = 0;  // within the weights area
  int index_ = 0;            // position in the model's tensor list
  int role_ = kRoleFullShape;
  int role_extra_ = 0;
  // Per-tensor quantisation of the weight, set by the lite-model road.
  float scale_ = 0.0f;
  int32_t zero_point_ = 0;
  std::vector<float> channel_scales_;
  int device_param0_ = 0;
  int device_param1_ = 0;
  // int8 and 4-bit LLM weights: their scales, which follow the weight data.
  void* second_region_ = nullptr;
  // int8 and 4-bit LLM weights: values per scale and the weight arrangement, around the data type.
  int group_size_ = 0;
  int data_type_ = 0;
  int layout_code_ = 0;
  int64_t fp16_offset_ = 0;     // fp16 source data within the weights area
  void* fp16_data_ = nullptr;   // filled by the runtime
};

}  // namespace nolkllm
