// Natural NCHW models of the ops that move pixels between batch, space and channels, written from their
// definitions (no code shared with the engine). Shapes are [N, C, H, W]; borders are top, right,
// bottom, left.
#pragma once

#include <array>
#include <vector>

namespace nolkref {

// Space-to-batch with blocks of bh x bw pixels: output entry (qh * bw + qw) * N + n holds pixels
// (oh * bh + qh, ow * bw + qw) of image n zero-padded by `pads`.
inline std::vector<float> spaceToBatch(const std::vector<float>& in, const std::vector<int>& dims, int bh, int bw,
                                       const std::array<int, 4>& pads, std::vector<int>& out_dims) {
  const int N = dims[0], C = dims[1], H = dims[2], W = dims[3];
  const int Ho = (H + pads[0] + pads[2]) / bh, Wo = (W + pads[3] + pads[1]) / bw;
  out_dims = {N * bh * bw, C, Ho, Wo};
  std::vector<float> out;
  for (int qh = 0; qh < bh; ++qh)
    for (int qw = 0; qw < bw; ++qw)
      for (int n = 0; n < N; ++n)
        for (int c = 0; c < C; ++c)
          for (int oh = 0; oh < Ho; ++oh)
            for (int ow = 0; ow < Wo; ++ow) {
              const int h = oh * bh + qh - pads[0], w = ow * bw + qw - pads[3];
              out.push_back(h < 0 || h >= H || w < 0 || w >= W ? 0.0f
                                                               : in[((static_cast<size_t>(n) * C + c) * H + h) * W + w]);
            }
  return out;
}

// The inverse with `crops` in place of the padding; bias[c] is added to every pixel of channel c.
inline std::vector<float> batchToSpace(const std::vector<float>& in, const std::vector<int>& dims, int bh, int bw,
                                       const std::array<int, 4>& crops, const std::vector<float>& bias,
                                       std::vector<int>& out_dims) {
  const int C = dims[1], H = dims[2], W = dims[3];
  const int No = dims[0] / (bh * bw), Ho = H * bh - crops[0] - crops[2], Wo = W * bw - crops[3] - crops[1];
  out_dims = {No, C, Ho, Wo};
  std::vector<float> out(static_cast<size_t>(No) * C * Ho * Wo);
  for (int n = 0; n < No; ++n)
    for (int c = 0; c < C; ++c)
      for (int oh = 0; oh < Ho; ++oh)
        for (int ow = 0; ow < Wo; ++ow) {
          const int h = oh + crops[0], w = ow + crops[3];
          const int m = ((h % bh) * bw + w % bw) * No + n;
          out[((static_cast<size_t>(n) * C + c) * Ho + oh) * Wo + ow] =
              in[((static_cast<size_t>(m) * C + c) * H + h / bh) * W + w / bw] + (bias.empty() ? 0.0f : bias[c]);
        }
  return out;
}

// Output channel j * G + g is input channel g * (C / G) + j.
inline std::vector<float> channelShuffle(const std::vector<float>& in, const std::vector<int>& dims, int groups) {
  const int N = dims[0], C = dims[1], HW = dims[2] * dims[3], K = C / groups;
  std::vector<float> out(in.size());
  for (int n = 0; n < N; ++n)
    for (int g = 0; g < groups; ++g)
      for (int j = 0; j < K; ++j)
        for (int p = 0; p < HW; ++p)
          out[(static_cast<size_t>(n) * C + j * groups + g) * HW + p] = in[(static_cast<size_t>(n) * C + g * K + j) * HW + p];
  return out;
}

// Output (n, c, h * r + i, w * r + j) is input (n, c * r * r + i * r + j, h, w).
inline std::vector<float> pixelShuffle(const std::vector<float>& in, const std::vector<int>& dims, int r) {
  const int N = dims[0], C = dims[1], H = dims[2], W = dims[3], Co = C / (r * r);
  std::vector<float> out(in.size());
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w) {
          const int co = c / (r * r), i = c / r % r, j = c % r;
          out[((static_cast<size_t>(n) * Co + co) * H * r + h * r + i) * W * r + w * r + j] =
              in[((static_cast<size_t>(n) * C + c) * H + h) * W + w];
        }
  return out;
}

}  // namespace nolkref
