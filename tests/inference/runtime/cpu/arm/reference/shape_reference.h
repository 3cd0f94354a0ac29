// Scalar models of the shape operators on natural NCHW data (dims [N, C, H, W]), written from the
// operators' definitions by index arithmetic and sharing no code with the engine.
#pragma once

#include <cstdlib>
#include <vector>

namespace nolkref {

inline size_t at(const std::vector<int>& d, int n, int c, int h, int w) {
  return ((static_cast<size_t>(n) * d[1] + c) * d[2] + h) * d[3] + w;
}

// Output element (i0, i1, i2, i3) is the input element whose axis perm[k] index is ik.
template <class T>
std::vector<T> transposeReference(const std::vector<T>& in, const std::vector<int>& d, const std::vector<int>& perm,
                                  std::vector<int>* out_dims) {
  const std::vector<int> od = {d[perm[0]], d[perm[1]], d[perm[2]], d[perm[3]]};
  std::vector<T> out(in.size());
  int a[4];
  for (int i0 = 0; i0 < od[0]; ++i0)
    for (int i1 = 0; i1 < od[1]; ++i1)
      for (int i2 = 0; i2 < od[2]; ++i2)
        for (int i3 = 0; i3 < od[3]; ++i3) {
          a[perm[0]] = i0, a[perm[1]] = i1, a[perm[2]] = i2, a[perm[3]] = i3;
          out[at(od, i0, i1, i2, i3)] = in[at(d, a[0], a[1], a[2], a[3])];
        }
  *out_dims = od;
  return out;
}

// The elements listed in NCHW or NHWC order, laid back out in the same order over the output dims.
template <class T>
std::vector<T> reshapeReference(const std::vector<T>& in, const std::vector<int>& d, const std::vector<int>& od,
                                bool nhwc) {
  std::vector<T> seq;
  for (int n = 0; n < d[0]; ++n)
    for (int i = 0; i < d[1] * d[2] * d[3]; ++i) {
      const int c = nhwc ? i % d[1] : i / (d[2] * d[3]);
      const int hw = nhwc ? i / d[1] : i % (d[2] * d[3]);
      seq.push_back(in[at(d, n, c, hw / d[3], hw % d[3])]);
    }
  std::vector<T> out(seq.size());
  size_t k = 0;
  for (int n = 0; n < od[0]; ++n)
    for (int i = 0; i < od[1] * od[2] * od[3]; ++i, ++k) {
      const int c = nhwc ? i % od[1] : i / (od[2] * od[3]);
      const int hw = nhwc ? i / od[1] : i % (od[2] * od[3]);
      out[at(od, n, c, hw / od[3], hw % od[3])] = seq[k];
    }
  return out;
}

// Indices b, b + s, ... below e on each axis; an axis whose begin and end are both at most 0 is kept
// whole, an end of 0 means the axis' end. Parameters in N, H, W, C order.
template <class T>
std::vector<T> stridedSliceReference(const std::vector<T>& in, const std::vector<int>& d, const std::vector<int>& b,
                                     const std::vector<int>& e, const std::vector<int>& s,
                                     std::vector<int>* out_dims) {
  const int axis[4] = {0, 2, 3, 1};  // parameter k addresses dim axis[k]
  std::vector<std::vector<int>> idx(4);
  for (int k = 0; k < 4; ++k) {
    const int extent = d[axis[k]];
    const bool whole = b[k] <= 0 && e[k] <= 0;
    const int first = whole ? 0 : b[k];
    const int end = whole || e[k] == 0 ? extent : std::min(e[k], extent);
    for (int i = first; i < end; i += s[k]) idx[axis[k]].push_back(i);
  }
  const std::vector<int> od = {int(idx[0].size()), int(idx[1].size()), int(idx[2].size()), int(idx[3].size())};
  std::vector<T> out;
  for (int n : idx[0])
    for (int c : idx[1])
      for (int h : idx[2])
        for (int w : idx[3]) out.push_back(in[at(d, n, c, h, w)]);
  *out_dims = od;
  return out;
}

// Pads height and width (top, right, bottom, left) with zeros or with the mirror image that does not
// repeat the border.
template <class T>
std::vector<T> padReference(const std::vector<T>& in, const std::vector<int>& d, int top, int right, int bottom,
                            int left, bool reflect, std::vector<int>* out_dims) {
  const std::vector<int> od = {d[0], d[1], d[2] + top + bottom, d[3] + left + right};
  std::vector<T> out(static_cast<size_t>(od[0]) * od[1] * od[2] * od[3], T());
  auto mirror = [](int i, int n) { return i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i; };
  for (int n = 0; n < od[0]; ++n)
    for (int c = 0; c < od[1]; ++c)
      for (int h = 0; h < od[2]; ++h)
        for (int w = 0; w < od[3]; ++w) {
          int ih = h - top, iw = w - left;
          if (reflect) ih = mirror(ih, d[2]), iw = mirror(iw, d[3]);
          if (ih >= 0 && ih < d[2] && iw >= 0 && iw < d[3]) out[at(od, n, c, h, w)] = in[at(d, n, c, ih, iw)];
        }
  *out_dims = od;
  return out;
}

}  // namespace nolkref
