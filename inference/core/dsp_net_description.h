// The description text that ends a DSP model: the net's one input and its outputs, each with the
// stub's tensor id, NCHW shape and 8-bit quantisation. The text comes with the model and is untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nolkllm {

struct DspTensorDescription {
  int id = 0;
  std::vector<int> shape;  // n, c, h, w
  int count = 0;           // |n * c * h * w|
  float scale = 0.0f;
  int zero_point = 0;
  std::string name;
};

struct DspNetDescription {
  DspTensorDescription input;
  std::vector<DspTensorDescription> outputs;
};

// Longest tensor name accepted.
constexpr size_t kDspMaxNameLength = 255;

// Most elements the tensors of one DSP net may declare together. The stub's blobs are opaque, so nothing
// in the model tells what the net really produces; the engine allocates a byte per declared element and
// the host a float per output element. 64 Mi holds a 4K RGB frame in and out (2 x 24.9 M) and keeps a
// forged description of a few bytes from costing the app gigabytes.
constexpr int64_t kDspMaxElements = int64_t{1} << 26;

// Parses "NetInfo=<inputs>-<outputs> ", then one "NetIn ..." line and one "NetOut ..." line per output,
// each "<kind> id=<int>,shape=<n>-<c>-<h>-<w>,s=<float>,zp=<int>,name=<name>". The counts must match
// the lines (one input, at least one output), every count must be positive and the counts together at
// most kDspMaxElements, and every scale must be finite and above 0. False (logged) otherwise.
bool parseDspNetDescription(const std::string& text, DspNetDescription& description);

}  // namespace nolkllm
