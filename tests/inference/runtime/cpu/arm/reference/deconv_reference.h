// Double-precision NCHW models of the transposed convolutions, written from their definitions (no code
// shared with the engine). Shapes are [N, C, H, W].
#pragma once

#include <vector>

namespace nolkref {

struct DeconvShape {
  int n, c, h, w;     // input
  int o, kh, kw;      // kernel [o, c, kh, kw]
  int sh, sw, dh, dw;
  int pad_top, pad_left;
  int out_h, out_w;
};

// The textbook transposed convolution: input pixel (iy, ix) adds in * w[o, c, ky, kx] to output
// (iy * sh - pad_top + ky * dh, ix * sw - pad_left + kx * dw) where that lies in the output; then the
// bias of each output channel.
inline std::vector<double> deconv2d(const std::vector<float>& in, const std::vector<float>& weights,
                                    const std::vector<float>& bias, const DeconvShape& s) {
  std::vector<double> out(static_cast<size_t>(s.n) * s.o * s.out_h * s.out_w);
  for (int n = 0; n < s.n; ++n)
    for (int o = 0; o < s.o; ++o) {
      double* plane = &out[(static_cast<size_t>(n) * s.o + o) * s.out_h * s.out_w];
      for (size_t p = 0; p < static_cast<size_t>(s.out_h) * s.out_w; ++p) plane[p] = bias.empty() ? 0.0 : bias[o];
      for (int c = 0; c < s.c; ++c)
        for (int iy = 0; iy < s.h; ++iy)
          for (int ix = 0; ix < s.w; ++ix)
            for (int ky = 0; ky < s.kh; ++ky)
              for (int kx = 0; kx < s.kw; ++kx) {
                const int y = iy * s.sh - s.pad_top + ky * s.dh, x = ix * s.sw - s.pad_left + kx * s.dw;
                if (y < 0 || y >= s.out_h || x < 0 || x >= s.out_w) continue;
                plane[static_cast<size_t>(y) * s.out_w + x] +=
                    double(in[((static_cast<size_t>(n) * s.c + c) * s.h + iy) * s.w + ix]) *
                    weights[((static_cast<size_t>(o) * s.c + c) * s.kh + ky) * s.kw + kx];
              }
    }
  return out;
}

// The per-channel upsampling: input pixel (iy, ix) of each channel is added to every output pixel of
// the kh x kw window at (iy * sh, ix * sw) that lies in the output.
inline std::vector<double> depthUpsample(const std::vector<float>& in, const std::vector<int>& dims, int kh, int kw,
                                         int sh, int sw, int out_h, int out_w) {
  const int planes = dims[0] * dims[1], H = dims[2], W = dims[3];
  std::vector<double> out(static_cast<size_t>(planes) * out_h * out_w);
  for (int p = 0; p < planes; ++p)
    for (int iy = 0; iy < H; ++iy)
      for (int ix = 0; ix < W; ++ix)
        for (int ky = 0; ky < kh; ++ky)
          for (int kx = 0; kx < kw; ++kx) {
            const int y = iy * sh + ky, x = ix * sw + kx;
            if (y < out_h && x < out_w)
              out[(static_cast<size_t>(p) * out_h + y) * out_w + x] += in[(static_cast<size_t>(p) * H + iy) * W + ix];
          }
  return out;
}

}  // namespace nolkref
