#include "inference/runtime/cpu/arm/int8/conv_nxn_int8.h"

#include <algorithm>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/asm/int8_nc8hw8_kernels.h"
#include "inference/runtime/cpu/arm/conv_nc8hw8_split.h"

namespace nolkllm {

namespace {

void convPixel(const int8_t* src, int8_t* dst, const ConvNxNInt8& c, const Int8Requant& q, int64_t ob, int64_t oh,
               int64_t ow) {
  const int64_t y0 = oh * c.sh - c.pad_top, x0 = ow * c.sw - c.pad_left;
  const int64_t plane = c.H * c.W * 8, taps = c.kh * c.kw * 64;
  int8_t* out = dst + (ob * c.Ho * c.Wo + oh * c.Wo + ow) * 8;
  const int32_t* mult = q.multipliers + 8 * ob;
  const int32_t* shift = q.shifts + 8 * ob;
  const TapRange rows = insideTaps(y0, c.H, c.kh, c.dh), cols = insideTaps(x0, c.W, c.kw, c.dw);
  if (rows.first == 0 && rows.last == c.kh && cols.first == 0 && cols.last == c.kw) {
    auto* window = c.dot ? convWindowInt8SdotForNC8HW8_1x8 : convWindowInt8ForNC8HW8_1x8;
    window(out, src + (y0 * c.W + x0) * 8, c.packed_weights + ob * taps * c.in_blocks, c.folded_bias + 8 * ob,
           q.output_zero_point, c.in_blocks, plane, taps, c.kw * 64, c.kh, c.kw, c.dh * c.W * 8, c.dw * 8, mult, shift);
    return;
  }
  const bool empty = rows.last <= rows.first || cols.last <= cols.first;
  // An empty window reads nothing; its pointers stay at the image and the weights' start.
  const int8_t* first_tap = empty ? src : src + ((y0 + rows.first * c.dh) * c.W + x0 + cols.first * c.dw) * 8;
  const int8_t* first_weight =
      c.weights + ob * taps * c.in_blocks + (empty ? 0 : (rows.first * c.kw + cols.first) * 64);
  convWindowZpInt8ForNC8HW8_1x8(out, first_tap, first_weight, c.bias + 8 * ob, q.input_zero_point,
                                q.output_zero_point, c.in_blocks, plane, taps, c.kw * 64, rows.last - rows.first,
                                cols.last - cols.first, c.dh * c.W * 8, c.dw * 8, mult, shift);
}

}  // namespace

void convInt8ForNC8HW8(const int8_t* src, int8_t* dst, const ConvNxNInt8& c, const Int8Requant& q) {
  NOLK_LOGD("convInt8ForNC8HW8 NC8HW8 forward num_of_threads_ %d %p", c.threads,
            static_cast<const void*>(c.packed_weights));
  const int64_t rows = c.out_blocks * c.Ho;
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(rows, c.threads)));
#pragma omp parallel for num_threads(workers) schedule(static)
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t ob = r / c.Ho, oh = r % c.Ho;
    for (int64_t ow = 0; ow < c.Wo; ++ow) convPixel(src, dst, c, q, ob, oh, ow);
  }
}

}  // namespace nolkllm
