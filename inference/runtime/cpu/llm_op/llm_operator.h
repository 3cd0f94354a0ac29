// The frame every LLM operator family shares: the creator that picks a data-type leaf, typed attribute
// reads on the operator's private copy of the layer's attributes, the runtime settings an operator
// copies, and the output write of `resize` (the last three shared with the classic operators).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/utils/cpu_features.h"
#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/cpu_operator_utils.h"
#include "inference/runtime/cpu/cpu_runtime.h"

namespace nolkllm {

// Typed reads through the map's subscript, which inserts an entry without a value into the copy when
// the key is absent. A value of another kind reads as zero of the requested type.
int32_t readIntAttr(AttrMap& attrs, const std::string& key);
float readFloatAttr(AttrMap& attrs, const std::string& key);
std::vector<int> readIntListAttr(AttrMap& attrs, const std::string& key);

// The layer's weight at `index`, null outside the list (a layer whose weights file holds too few).
Tensor* weightAt(const std::vector<Tensor*>& weights, int64_t index);

// True when `tensor` holds elements of the net's data type (1 fp32, 2 fp16), the type a leaf reads norm
// gains and shifts, biases and rotary tables as; otherwise logs "<what> ..." under `resize`. With the
// loader's check of count x element size this bounds every read by the tensor's bytes.
bool hasNetElementType(const Tensor* tensor, const Runtime* runtime, const char* what);

// True when `tensor` holds at least `values` elements; otherwise logs "<what> [name] holds ..." under
// `resize`. The loader backs a record's count with count x element size bytes and, for the block types
// (6, 8), a scale plane of one fp16 per 32 values (or per group when smaller); so a count that covers
// what a kernel reads bounds its data and scale reads as well. A record counts its dims by magnitude:
// trailing dims of 0 leave it nothing, whatever its first two dims say.
bool holdsValues(const Tensor* tensor, int64_t values, const char* what);

// True when no output lies in the memory block of an input. Operators whose kernels still read their
// inputs after writing outputs (gathers, matrix products, layout changes) cannot run in place and check
// this when created; false is logged.
bool outputsApartFromInputs(const std::vector<FeatureMap*>& inputs, const std::vector<FeatureMap*>& outputs);

// The leaf a family's creator builds for the runtime's data type: 1 the FP32 leaf, 2 the FP16 leaf
// where the family has one (FP16 = void otherwise); null after the family's message for anything else.
// A FP16 leaf whose kernels need half-precision arithmetic declares kNeedsFp16Arith; on a core without
// it the creator refuses rather than letting the kernel fault.
template <class FP32, class FP16>
Operator* createLLMLeaf(const char* file, const char* creator_name, std::vector<FeatureMap*>& inputs,
                        std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights, AttrMap& attrs,
                        Runtime* runtime, int op_index) {
  const int data_type = runtime != nullptr ? runtime->data_type_ : 0;
  if (data_type == 1) return new FP32(inputs, outputs, weights, attrs, runtime, op_index);
  if constexpr (!std::is_void<FP16>::value) {
    if (data_type == 2) {
      if (FP16::kNeedsFp16Arith && !cpuHasFp16Arith()) {
        NOLK_LOGE_F("create", "%s: this CPU has no half-precision arithmetic.", creator_name);
        return nullptr;
      }
      return new FP16(inputs, outputs, weights, attrs, runtime, op_index);
    }
  }
  logUnsupportedType(file, creator_name, data_type);
  return nullptr;
}

// A family's creator: `name` is the creator name of its unsupported-type message, `file` the family's
// source file.
template <class FP32, class FP16>
class LLMCPUCreator : public CPURuntime::Creator {
 public:
  LLMCPUCreator(const char* file, const char* name) : file_(file), name_(name) {}
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, AttrMap attrs, Runtime* runtime, int op_index) override {
    return createLLMLeaf<FP32, FP16>(file_, name_, inputs, outputs, weights, attrs, runtime, op_index);
  }

 private:
  const char* file_;
  const char* name_;
};

}  // namespace nolkllm
