// Checks the fp32 classic families make on what a model gives them before a kernel reads it.
#pragma once

#include <cstdint>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "inference/core/container.h"

namespace nolkllm {

// An activation code read from a layer: 1 to 12 as given, anything else 0 (none).
inline int activationCode(int code) { return code >= 1 && code <= 12 ? code : 0; }

// A window parameter vector (pads, strides, dilations, kernel size) of a layer: `out` keeps its default
// when the vector is absent, else takes its first 4 entries; false when it has fewer.
inline bool readParamVector(const flatbuffers::Vector<uint8_t>* v, std::vector<int>& out) {
  if (v == nullptr) return true;
  if (v->size() < 4) return false;
  for (int i = 0; i < 4; ++i) out[i] = v->Get(i);
  return true;
}

// The floats of a weight tensor that must hold at least `count` of them; null (logged for `op_name`
// and `func`) when the tensor is absent, has no data or is shorter.
const float* floatTensorData(const char* op_name, const Tensor* tensor, int64_t count, const char* func);

// Floats a per-channel array of `channels` entries holds in a layout: whole blocks of 4 in NC4HW4 (data
// format 1), one per channel otherwise.
inline int64_t perChannelCount(int channels, int data_format) {
  return data_format == 1 ? (static_cast<int64_t>(channels) + 3) / 4 * 4 : channels;
}

// The layer's second input; null (logged as "<op_name> needs two inputs, got <n>.") without one.
FeatureMap* secondInput(const char* op_name, const std::vector<FeatureMap*>& inputs);

// Whether the layer has `count` weight tensors; false (logged as "<op_name> needs <count> weight
// tensors, got <n>.") otherwise.
bool hasWeights(const char* op_name, const std::vector<Tensor*>& weights, size_t count);

// 0 when the tensor holds a per-channel array of `channels` entries in the layout
// (perChannelCount) and its shape declares at least `channels` values; -2 (logged for "resize")
// otherwise.
int checkPerChannel(const char* op_name, const Tensor* tensor, int channels, int data_format);

// 0 when both inputs have the same shape; otherwise -2 and "<leaf>: the shapes of input feature maps are
// different! Received input shapes: (...) and (...)" with the first four dims of each (0 where missing),
// logged for the forward of `file`. The inputs of a net are given one at a time, each followed by a
// resize, so only the forward can insist that they agree.
int checkSameInputShapes(const char* file, const char* leaf, const FeatureMap* a, const FeatureMap* b);

// 0 for NC4HW4 (1); otherwise -2 and "<op_name>: data format <format> is not supported.".
int checkNC4HW4(const char* op_name, int data_format);

// 0 for NCHW (0) and NC4HW4 (1); otherwise -2 and "<op_name>: data format <format> is not supported.".
int checkPlainOrNC4HW4(const char* op_name, int data_format);

}  // namespace nolkllm
