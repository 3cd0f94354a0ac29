// One-layer 8-bit convolution models (Conv2d, Depthwise) for the int8 and uint8 operator tests: the
// layer, its parameter table, the feature maps' quantisation and an int32 bias at blocked extent. The
// caller packs the kernel, which differs by operator and by data type. Also the tests' random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"

namespace nolktest {

struct QuantConvLayer {
  int op_type = 1;  // 1 Conv2d, 4 Depthwise
  int c = 0, h = 0, w = 0;
  int sh = 1, sw = 1, dh = 1, dw = 1;
  std::array<int, 4> pads = {0, 0, 0, 0};  // top, right, bottom, left
  uint8_t lite_type = 1;                   // of the feature maps and the kernel: 1 int8, 5 uint8
  float input_scale = 1.0f, output_scale = 1.0f;
  int32_t input_zero_point = 0, output_zero_point = 0;
  uint8_t data_format = 3;  // lite code: 3 NC8HW8, 0 NCHW
  int max_batch = 1;
};

// The model of `layer` over an input [1, c, h, w], its output declared `output`, reading `kernel` and,
// when `bias` is not empty, the bias stored with `bias_padding` up to whole channel blocks.
ClassicModel quantConvModel(const QuantConvLayer& layer, const std::vector<int32_t>& output, ClassicWeight kernel,
                            std::vector<int32_t> bias, int32_t bias_padding = 0);

// Random 8-bit values from `seed`, about one in thirteen at each end of the type's range.
template <class T>
std::vector<T> quantBytes(size_t n, uint32_t seed) {
  std::vector<T> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (T& b : v) {
    x = x * 1664525u + 1013904223u;
    const uint32_t r = x >> 8;
    b = r % 13 == 0 ? std::numeric_limits<T>::min() : r % 13 == 1 ? std::numeric_limits<T>::max() : static_cast<T>(r);
  }
  return v;
}

}  // namespace nolktest
