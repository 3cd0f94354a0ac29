// Quantisation of nets of natural weights into their 8-bit (NC8HW8) variants, shared by every such net:
//   int8: weights symmetric with one scale per output channel;
//   uint8: weights with one scale and zero point per tensor, from the tensor's range.
// Feature maps take the scale and zero point of the range their double activations reached on a fixed
// calibration batch. The 8-bit convolutions apply no fused activation, so ReLU and ReLU6 come from the
// output ranges (from 0, and up to at most 6).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"
#include "tools/classic_fixture_gen/natural_net.h"

namespace nolkfixture {

struct QuantParams {
  float scale = 1.0f;
  int32_t zero_point = 0;
};

// One convolution quantised: kernel codes [o, i, kh, kw] (i = 1 for a depthwise layer), int32 bias
// codes of scale input scale x weight scale, and the layer's output quantisation.
struct QuantConv {
  int o = 0, i = 0, kh = 0, kw = 0;
  std::vector<int32_t> kernel;
  std::vector<int32_t> bias;
  std::vector<float> weight_scales;  // one per output channel (int8) or one for the tensor (uint8)
  int32_t weight_zero_point = 0;
  QuantParams output;
};

// Activation ranges grow by this factor beyond what the calibration batch reached, so other images
// rarely saturate.
constexpr double kActivationMargin = 1.25;

// The lowest code of the type: -128 for int8, 0 for uint8.
int32_t lowestCode(bool is_signed);

// The quantisation spanning the values' range widened to hold 0 (so a zero pad and a ReLU floor are
// exact), then by `margin` on each side that is not 0, up to `limit`.
QuantParams rangeOf(const std::vector<double>& values, bool is_signed, double margin = 1.0, double limit = HUGE_VAL);

QuantConv quantiseConv(const ConvWeights& w, float input_scale, const QuantParams& output, bool is_signed);

// Appends the kernel (packed into the 8-bit convolution layout, or blocked for a depthwise layer) and
// the int32 bias (padded to whole blocks of 8) of one layer.
void appendQuantWeights(std::vector<nolktest::ClassicWeight>& weights, const QuantConv& q, bool depthwise,
                        bool is_signed);

// Sets the output quantisation of layer `name`.
void setOutputQuant(nolktest::ClassicModel& model, const std::string& name, const QuantParams& q);

}  // namespace nolkfixture
