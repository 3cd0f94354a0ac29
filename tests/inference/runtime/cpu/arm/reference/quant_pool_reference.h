// Model of the 8-bit average pooling, written from its definition in plain int64 and sharing no code
// with the engine: the output stays in the input's scale and zero point.
#pragma once

#include <cstdint>
#include <vector>

namespace nolkref {

struct PoolGeometry {
  int64_t N, C, H, W;  // input
  int64_t KH, KW;      // window
  int64_t OH, OW;      // output size
  int64_t stride_h = 1, stride_w = 1;
  int64_t pad_top = 0, pad_left = 0;
};

// input: N x C x H x W codes; result: N x C x OH x OW. Each output is floor((sum + floor(count / 2)) / count)
// over the `count` window taps inside the input (the mean, halves rounded up), 0 when none is inside.
std::vector<int64_t> averagePool8(const std::vector<int64_t>& input, const PoolGeometry& g);

}  // namespace nolkref
