// The convolution weight layout of classic nets, packed from natural OIHW weights: blocks of b x b
// values [out block][in block][kh][kw][in lane][out lane], value (o, i, ky, kx) at
// ((((o / b) * ceil(I/b) + i / b) * KH + ky) * KW + kx) * b * b + (i % b) * b + o % b, lanes past O or I
// zero. b = 4 gives the fp32 layout (4x4 float blocks), b = 8 the 8-bit one (64-byte blocks whose byte
// 8i + j holds input channel i of output channel j).
#pragma once

#include <vector>

namespace nolktest {

template <class T>
std::vector<T> packConvWeights(const std::vector<T>& oihw, int o, int i, int kh, int kw, int block) {
  const int ob = (o + block - 1) / block, ib = (i + block - 1) / block;
  std::vector<T> packed(static_cast<size_t>(ob) * ib * kh * kw * block * block, T());
  for (int oc = 0; oc < o; ++oc)
    for (int ic = 0; ic < i; ++ic)
      for (int y = 0; y < kh; ++y)
        for (int x = 0; x < kw; ++x) {
          const size_t tap = ((static_cast<size_t>(oc / block) * ib + ic / block) * kh + y) * kw + x;
          packed[tap * block * block + (ic % block) * block + oc % block] =
              oihw[((static_cast<size_t>(oc) * i + ic) * kh + y) * kw + x];
        }
  return packed;
}

}  // namespace nolktest
