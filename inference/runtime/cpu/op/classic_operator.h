// The frame every classic operator family shares. A family is one class derived from ClassicOperator
// in op/<op>_cpu.{h,cpp} (parameters from its lite parameter table, `resize`), one leaf per data type
// derived from the family in arm/fp32|int8|uint8/<op>_cpu_<type>.{h,cpp} (`forward`, and any set-up of
// its own in its constructor), a creator whose `create` is one call of createClassicLeaf naming the
// parameter table and the leaves, and one line in registerCPUOperators.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "inference/core/container.h"
#include "inference/core/layer.h"
#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/cpu_operator_utils.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "model/lite_model_generated.h"

namespace nolkllm {

class ClassicOperator : public Operator {
 public:
  // Every family's middle `forward` computes nothing; the leaves compute.
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // Runtime settings, thread count and channel block, and the first input and output. Invalid (logged
  // for `op_name`) without them; a family that needs more checks the rest and clears valid_.
  ClassicOperator(const char* op_name, std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                  std::vector<Tensor*>& weights, Runtime* runtime);

  // [N, C, H, W] of a feature map read through dim (a missing index logs and reads 0), each as its
  // absolute value.
  static std::vector<int> nchw(const FeatureMap* map);
  // Gives an output its shape and memory, then the element count of the op's layout: channels rounded
  // up to 4 in NC4HW4, |N| * C * H * W otherwise. 0, or -2 (logged) for a shape too large.
  int setOutputShape(FeatureMap* output, const std::vector<int>& shape);

  // The data of a feature map whose memory holds `count` elements of `elem_size` bytes; null (logged
  // for `func`) when it has no memory or less than that.
  void* blockData(const FeatureMap* map, int64_t count, int elem_size, const char* func) const;

  // The fp32 data of a weight tensor holding at least `count` floats; null (logged for `func`) when it
  // has no data, another element type or fewer elements. The runtime placed its elements inside the
  // weights area.
  const float* weightData(const Tensor* weight, int64_t count, const char* func) const;
  // The fp32 bias of `channels` output channels, stored in whole blocks of 4: weightData at that extent,
  // and a declared length covering the channels, since the padding past it is no channel's value.
  const float* biasData(const Tensor* bias, int channels, const char* func) const;

  // Plans `bytes` of per-forward scratch at `*slot` in the net's shared buffer, from `resize`; asked
  // again within the same planning, the slot keeps the larger need. Outside the net's planning, a need
  // beyond what was planned makes the net plan again. -4 (logged) without a buffer.
  int requestScratch(void** slot, size_t bytes);
  // Whether the scratch at `*slot` holds `bytes`: a leaf checks before its forward uses it.
  bool scratchHolds(void* const* slot, size_t bytes) const;

  const char* op_name_;
  FeatureMap* bottom_ = nullptr;
  FeatureMap* top_ = nullptr;
  std::vector<FeatureMap*> bottoms_;
  std::vector<FeatureMap*> tops_;
  std::vector<Tensor*> weights_;
  int num_of_threads_ = 4;
  int channel_block_ = 4;
};

// The classic `create` of a family: the parameter table `Param` from the layer (a family with
// Param = void reads none; a family that reads one and gets none is refused), then the leaf of the
// runtime's data type, 1 FP32, 3 UINT8, 6 INT8, where the family has one (void where not). Any other
// data type logs "<creator> do not support <type> type yet." for the family's `file`. An operator whose
// constructor left it invalid is not returned.
template <class Param, class FP32, class UINT8, class INT8>
Operator* createClassicLeaf(const char* file, const char* creator_name, std::vector<FeatureMap*>& inputs,
                            std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                            const lite::LiteLayer* layer, Runtime* runtime) {
  const Param* param = nullptr;
  if constexpr (!std::is_void<Param>::value) {
    param = layer != nullptr ? layer->param_as<Param>() : nullptr;
    if (param == nullptr) {
      logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s: the layer has no parameter table.", file, "create",
               creator_name);
      return nullptr;
    }
  }
  auto make = [&](auto tag) -> std::unique_ptr<Operator> {
    using Leaf = typename decltype(tag)::type;
    if constexpr (std::is_void<Leaf>::value) {
      return nullptr;
    } else if constexpr (std::is_void<Param>::value) {
      return std::make_unique<Leaf>(inputs, outputs, weights, runtime);
    } else {
      return std::make_unique<Leaf>(inputs, outputs, weights, *param, runtime);
    }
  };
  const int data_type = runtime != nullptr ? runtime->data_type_ : 0;
  std::unique_ptr<Operator> op;
  if (data_type == 1) op = make(std::common_type<FP32>());
  if (data_type == 3) op = make(std::common_type<UINT8>());
  if (data_type == 6) op = make(std::common_type<INT8>());
  if (op == nullptr) {
    logUnsupportedType(file, creator_name, data_type);
    return nullptr;
  }
  return op->valid() ? op.release() : nullptr;
}

}  // namespace nolkllm
