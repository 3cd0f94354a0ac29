// Convolution-like fp32 operators (Conv2d, Depthwise, GroupConv2D, FullyConnected) through real lite
// models: natural weights packed into each operator's layout, raw NC4HW4 blocks in and out, every output
// of every image compared with the double convolution of the natural data.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/conv2d_reference.h"
#include "tests/support/classic_fixture/classic_model.h"
#include "tests/support/classic_fixture/classic_op_harness.h"

namespace nolktest {

constexpr int kConv2d = 1, kDepthwise = 4, kFullyConnected = 10, kGroupConv2D = 102;

struct ConvCase {
  ConvCase(const char* name, int c, int h, int w, int o, int kh, int kw, int sh = 1, int sw = 1, int dh = 1,
           int dw = 1, std::array<int, 4> pads = {0, 0, 0, 0}, bool bias = true, int activation = 0, int threads = 1,
           std::vector<int> batches = {1})
      : name(name), c(c), h(h), w(w), o(o), kh(kh), kw(kw), sh(sh), sw(sw), dh(dh), dw(dw), pads(pads), bias(bias),
        activation(activation), threads(threads), batches(std::move(batches)) {}
  const char* name;
  int c, h, w, o, kh, kw;
  int sh, sw, dh, dw;
  std::array<int, 4> pads;  // top, right, bottom, left
  bool bias;
  int activation;
  int threads;
  std::vector<int> batches;
  std::string framework = "caffe";
  bool same = false;  // padding method of the other frameworks
  int op = kConv2d;
  int groups = 1;  // GroupConv2D's group; Depthwise convolves in c groups
};

// `n` values in [-1, 1] from `seed`.
std::vector<float> values(size_t n, uint32_t seed);

// The operator's natural weights ([o, c / groups, kh, kw]) and bias (o values, empty without one).
std::vector<float> naturalWeights(const ConvCase& s);
std::vector<float> naturalBias(const ConvCase& s);

// A one-layer model of the operator, its output declared `output`, weights in the operator's layout.
ClassicModel convModel(const ConvCase& s, const std::vector<int32_t>& output);

// The reference shape of the operator on an input [n, c, h, w].
nolkref::Conv2dShape shapeOf(const ConvCase& s, int n, int h, int w);

// Runs the model on each input shape in turn and compares every output with the reference; `after_run`,
// when given, sees the harness after each run.
void expectMatchesReference(const ConvCase& s, ClassicModel model, const std::vector<nolkref::Conv2dShape>& runs,
                            const std::function<void(ClassicOpHarness&, size_t run)>& after_run = nullptr);

// The case's model run on each of its batch sizes.
void expectConv(const ConvCase& s);

// Restores the log level a test changes.
class ConvOpTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

}  // namespace nolktest
