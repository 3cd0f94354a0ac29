// What the fixture nets share: natural weights drawn from a fixed seed, their float32 dump for the
// hand-run PyTorch scripts, and the lite layers of fp32 NC4HW4 nets (kernels packed into the fp32
// convolution layout, per-channel arrays padded to whole blocks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"
#include "tools/classic_fixture_gen/natural_net.h"  // ConvWeights, the natural weights of one convolution

namespace nolkfixture {

// Kernels are OIHW; a transposed convolution's kernel is [out channels, in channels, kh, kw] too.

// A kernel drawn uniformly from +-gain / sqrt(i * kh * kw), a bias from +-0.1, by the 32-bit linear
// congruential generator `state`. Gain 1 is PyTorch's default bound; sqrt(6) keeps the signal's size
// through a ReLU net.
ConvWeights drawConv(int o, int i, int kh, int kw, uint32_t& state, float gain = 1.0f);

// Appends each kernel (OIHW) then its bias, in the order given.
void appendWeights(std::vector<float>& dump, const ConvWeights& w);

// The parameter table of a convolution (Depthwise when `depthwise`) with equal stride and pad on both
// axes, dilation 1 and a bias; `activation` is the fused code (0 none, 1 ReLU, 2 ReLU6).
nolktest::ParamWriter convParam(bool depthwise, int stride, int pad, int activation);

// Convolution layer `name` over `bottom` reading the model's weights `first` (kernel) and `first + 1` (bias).
void addConv(nolktest::ClassicModel& model, const std::string& name, const std::string& bottom, int first,
             bool depthwise, int stride, int pad, int activation, std::vector<int32_t> output);

// Convolution layer `name` over `bottom`, its kernel and bias appended to the model's weights;
// `activation` is the fused code (0 none, 1 ReLU, 2 ReLU6).
void addConv(nolktest::ClassicModel& model, const std::string& name, const std::string& bottom, const ConvWeights& w,
             bool depthwise, int stride, int pad, int activation, std::vector<int32_t> output);

// Transposed convolution layer (DeConv2D) with equal stride and pad on both axes.
void addDeconv(nolktest::ClassicModel& model, const std::string& name, const std::string& bottom,
               const ConvWeights& w, int stride, int pad, int activation, std::vector<int32_t> output);

// Any other layer: type name, op type, producers, its one output and its parameter table.
void addLayer(nolktest::ClassicModel& model, const std::string& name, const std::string& type, uint8_t op_type,
              std::vector<std::string> bottoms, std::vector<int32_t> output, nolktest::ParamWriter param);

// Concat of `bottoms` over `axis` (3 the channels, 1 the rows, numbered as in NHWC).
void addConcat(nolktest::ClassicModel& model, const std::string& name, std::vector<std::string> bottoms, int axis,
               std::vector<int32_t> output);

// A graph input layer "name".
void addInput(nolktest::ClassicModel& model, const std::string& name, std::vector<int32_t> shape);

}  // namespace nolkfixture
