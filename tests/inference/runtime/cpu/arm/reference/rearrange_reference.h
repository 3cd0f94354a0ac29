// Natural NCHW models of the classic ops that only move data, written from their definitions (no code
// shared with the engine): channel slices and concatenation, DepthToSpace, SpaceToDepth and YoloFocus.
// Shapes are [N, C, H, W].
#pragma once

#include <vector>

namespace nolkref {

// Channels [c0, c0 + count) of every image.
template <class T>
std::vector<T> sliceChannels(const std::vector<T>& in, const std::vector<int>& dims, int c0, int count) {
  const int N = dims[0], C = dims[1], HW = dims[2] * dims[3];
  std::vector<T> out;
  for (int n = 0; n < N; ++n)
    for (int c = c0; c < c0 + count; ++c)
      for (int p = 0; p < HW; ++p) out.push_back(in[(static_cast<size_t>(n) * C + c) * HW + p]);
  return out;
}

// Inputs of equal N, H, W joined along the channels, image by image.
template <class T>
std::vector<T> concatChannels(const std::vector<std::vector<T>>& ins, const std::vector<int>& channels, int N, int HW) {
  std::vector<T> out;
  for (int n = 0; n < N; ++n)
    for (size_t j = 0; j < ins.size(); ++j)
      for (int i = 0; i < channels[j] * HW; ++i) out.push_back(ins[j][static_cast<size_t>(n) * channels[j] * HW + i]);
  return out;
}

// Inputs of equal N, C, W joined along the rows (their heights in `heights`), channel by channel.
template <class T>
std::vector<T> concatRows(const std::vector<std::vector<T>>& ins, const std::vector<int>& heights, int N, int C, int W) {
  std::vector<T> out;
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (size_t j = 0; j < ins.size(); ++j)
        for (int i = 0; i < heights[j] * W; ++i)
          out.push_back(ins[j][(static_cast<size_t>(n) * C + c) * heights[j] * W + i]);
  return out;
}

// out[n][c][h*b+dy][w*b+dx] = in[n][(dy*b+dx)*C/b² + c][h][w].
template <class T>
std::vector<T> depthToSpace(const std::vector<T>& in, const std::vector<int>& dims, int b) {
  const int N = dims[0], C = dims[1], H = dims[2], W = dims[3], Co = C / (b * b), Ho = H * b, Wo = W * b;
  std::vector<T> out(in.size());
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < Co; ++c)
      for (int y = 0; y < Ho; ++y)
        for (int x = 0; x < Wo; ++x) {
          const int k = ((y % b) * b + x % b) * Co + c;
          out[((static_cast<size_t>(n) * Co + c) * Ho + y) * Wo + x] =
              in[((static_cast<size_t>(n) * C + k) * H + y / b) * W + x / b];
        }
  return out;
}

// out[n][(dy*b+dx)*C + c][y][x] = in[n][c][y*b+dy][x*b+dx].
template <class T>
std::vector<T> spaceToDepth(const std::vector<T>& in, const std::vector<int>& dims, int b) {
  const int N = dims[0], C = dims[1], H = dims[2], W = dims[3], Ho = H / b, Wo = W / b;
  std::vector<T> out(static_cast<size_t>(N) * C * b * b * Ho * Wo);
  for (int n = 0; n < N; ++n)
    for (int dy = 0; dy < b; ++dy)
      for (int dx = 0; dx < b; ++dx)
        for (int c = 0; c < C; ++c)
          for (int y = 0; y < Ho; ++y)
            for (int x = 0; x < Wo; ++x)
              out[((static_cast<size_t>(n) * C * b * b + (dy * b + dx) * C + c) * Ho + y) * Wo + x] =
                  in[((static_cast<size_t>(n) * C + c) * H + y * b + dy) * W + x * b + dx];
  return out;
}

// Four groups of C channels from the pixels (2y + dy, 2x + dx): (0,0), (1,0), (0,1), (1,1); an odd last
// row or column is dropped.
template <class T>
std::vector<T> yoloFocus(const std::vector<T>& in, const std::vector<int>& dims) {
  const int N = dims[0], C = dims[1], H = dims[2], W = dims[3], Ho = H / 2, Wo = W / 2;
  const int dys[4] = {0, 1, 0, 1}, dxs[4] = {0, 0, 1, 1};
  std::vector<T> out;
  for (int n = 0; n < N; ++n)
    for (int g = 0; g < 4; ++g)
      for (int c = 0; c < C; ++c)
        for (int y = 0; y < Ho; ++y)
          for (int x = 0; x < Wo; ++x)
            out.push_back(in[((static_cast<size_t>(n) * C + c) * H + 2 * y + dys[g]) * W + 2 * x + dxs[g]]);
  return out;
}

}  // namespace nolkref
