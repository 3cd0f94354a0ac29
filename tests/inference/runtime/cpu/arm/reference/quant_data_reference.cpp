/*
 * Models the 8-bit ReLU, concatenation rescale, quantised add and resize leaves on plain NCHW code
 * vectors. The float expressions follow a fixed operation order, since reordering changes the
 * rounding. The resizes share ratio and axisAt for source coordinates and perOutput for the output
 * traversal. The integer paths go through quantizeMultiplier and requantize.
 */
#include "reference/quant_data_reference.h"

#include <algorithm>
#include <cmath>

#include "reference/quant_reference.h"

namespace nolkref {

namespace {

struct Axis {
  int a, b;
  float f;
};

// Example: in 4 and out 8 give 0.5; with align_corners it gives 3/7. When out is 1, align_corners
// is ignored, which avoids a division by zero.
float ratio(int in, int out, bool align_corners) {
  return align_corners && out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                  : static_cast<float>(in) / static_cast<float>(out);
}

Axis axisAt(int in, int out, int o, bool align_corners) {
  const float s = ratio(in, out, align_corners) * static_cast<float>(o);
  const int a = static_cast<int>(std::floor(s));
  // The second neighbour is clamped to the last row or column. Example: in 4, out 8, o 7 gives s
  // 3.5, a 3, b 3 and f 0.5.
  return {a, std::min(in - 1, a + 1), s - static_cast<float>(a)};
}

// p runs over n*C + c, then j over rows and k over columns, so results come out in NCHW order.
template <class F>
std::vector<int64_t> perOutput(const std::vector<int>& dims, int Ho, int Wo, F f) {
  std::vector<int64_t> out;
  for (int p = 0; p < dims[0] * dims[1]; ++p) {
    for (int j = 0; j < Ho; ++j) {
      for (int k = 0; k < Wo; ++k) out.push_back(f(p, j, k));
    }
  }
  return out;
}

}  // namespace

int64_t reluUInt8(int64_t q, float si, int64_t zi, float so, int64_t zo) {
  const Multiplier m = quantizeMultiplier(static_cast<double>(si) / static_cast<double>(so));
  // Setting lo to zo makes the clamp perform the ReLU; a negative exponent becomes a right shift.
  return requantize(q - zi, 0, m.multiplier, -m.exponent, zo, zo, 255);
}

int64_t concatRescale(int64_t q, float si, int64_t zi, float so, int64_t zo, int64_t lo, int64_t hi) {
  // The scale is formed as (1/so)*si rather than si/so, because the two can round differently in
  // float.
  const float r = (1.0f / so) * si;
  const float offset = r * static_cast<float>(-zi);
  const float product = r * static_cast<float>(q);
  const float v = product + offset;
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  const int64_t rounded = static_cast<int64_t>(v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f));
  return std::min(std::max(rounded + zo, lo), hi);
}

std::vector<int64_t> resizeNearest8(const std::vector<int64_t>& in, const std::vector<int>& dims, int Ho, int Wo) {
  const int H = dims[2], W = dims[3];
  return perOutput(dims, Ho, Wo, [&](int p, int j, int k) {
    // The min keeps the truncated source index within the input.
    const int y = std::min(H - 1, static_cast<int>(std::floor(ratio(H, Ho, false) * static_cast<float>(j))));
    const int x = std::min(W - 1, static_cast<int>(std::floor(ratio(W, Wo, false) * static_cast<float>(k))));
    return in[(static_cast<size_t>(p) * H + y) * W + x];
  });
}

std::vector<int64_t> resizeBilinearNchw8(const std::vector<int64_t>& in, const std::vector<int>& dims, int Ho, int Wo,
                                         bool align_corners, bool is_signed) {
  const int H = dims[2], W = dims[3];
  return perOutput(dims, Ho, Wo, [&](int p, int j, int k) {
    const Axis y = axisAt(H, Ho, j, align_corners), x = axisAt(W, Wo, k, align_corners);
    const auto at = [&](int r, int c) { return static_cast<float>(in[(static_cast<size_t>(p) * H + r) * W + c]); };
    const float t00 = (1.0f - y.f) * ((1.0f - x.f) * at(y.a, x.a));
    const float t10 = (1.0f - x.f) * (y.f * at(y.b, x.a));
    const float t01 = x.f * ((1.0f - y.f) * at(y.a, x.b));
    const float t11 = x.f * (y.f * at(y.b, x.b));
    const float v = ((t00 + t10) + t01) + t11;
    // The conversion truncates toward zero, and the narrowing cast then wraps into the int8 or
    // uint8 range.
    const int64_t t = static_cast<int64_t>(v);
    return is_signed ? static_cast<int64_t>(static_cast<int8_t>(t)) : static_cast<int64_t>(static_cast<uint8_t>(t));
  });
}

std::vector<int64_t> resizeBilinearBlockedUInt8(const std::vector<int64_t>& in, const std::vector<int>& dims, int Ho,
                                                int Wo, bool align_corners) {
  const int H = dims[2], W = dims[3];
  return perOutput(dims, Ho, Wo, [&](int p, int j, int k) {
    const Axis y = axisAt(H, Ho, j, align_corners), x = axisAt(W, Wo, k, align_corners);
    const auto at = [&](int r, int c) { return static_cast<float>(in[(static_cast<size_t>(p) * H + r) * W + c]); };
    const float w00 = (1.0f - y.f) * (1.0f - x.f), w10 = y.f * (1.0f - x.f);
    const float w01 = (1.0f - y.f) * x.f, w11 = y.f * x.f;
    const float v = ((at(y.a, x.a) * w00 + at(y.b, x.a) * w10) + at(y.a, x.b) * w01) + at(y.b, x.b) * w11;
    // Here the truncated value is clamped to [0, 255] instead of wrapped.
    return std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(v), 0), 255);
  });
}

int64_t addQuant8(int64_t q1, float s1, int64_t z1, int64_t q2, float s2, int64_t z2, float so, int64_t zo, int64_t lo,
                  int64_t hi) {
  const float d = 2.0f * std::max(s1, s2);
  auto rescale = [](int64_t x, double real, int64_t lo32, int64_t hi32) {
    const Multiplier m = quantizeMultiplier(real);
    return requantize(x, 0, m.multiplier, -m.exponent, 0, lo32, hi32);
  };
  const int64_t a = rescale((q1 - z1) * 1048576, static_cast<double>(s1) / d, INT32_MIN, INT32_MAX);
  const int64_t b = rescale((q2 - z2) * 1048576, static_cast<double>(s2) / d, INT32_MIN, INT32_MAX);
  // The two rescaled terms add with int32 wraparound, not saturation.
  const int64_t t = static_cast<int32_t>(static_cast<uint32_t>(a + b));
  const int64_t o = rescale(t, static_cast<double>(d) / static_cast<double>(so * 1048576.0f), -32768, 32767);
  // o + zo saturates to int16 first, then the result is clamped to [lo, hi].
  return std::min(std::max(std::min(std::max(o + zo, int64_t{-32768}), int64_t{32767}), lo), hi);
}

}  // namespace nolkref
