/*
 * Resamples 8-bit images to a new height and width without changing their quantisation. Each
 * forward builds one table of input rows and one of input columns for the outputs, then walks the
 * data. NCHW runs in parallel over the channels of each image, calling a per-pixel lambda. NC8HW8
 * runs in parallel over the output rows of each image and channel block, calling a per-row lambda.
 * Bilinear mixes the four neighbours in float: scalar for NCHW, NEON lanes for uint8 NC8HW8.
 * Nearest copies single bytes, or whole 8-byte pixels in NC8HW8.
 */
#include "inference/runtime/cpu/arm/quant8/resize_cpu_8bit.h"

#include <arm_neon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/utils/layout.h"
#include "inference/runtime/cpu/arm/quant8/nc8hw8.h"

namespace nolkllm {

namespace {

// Location strings passed to logWrite; leafFile picks one by the signedness of T.
constexpr const char* kInt8File = "inference/runtime/cpu/arm/int8/resize_cpu_int8";
constexpr const char* kUInt8File = "inference/runtime/cpu/arm/uint8/resize_cpu_uint8";

template <class T>
const char* leafFile() {
  return std::is_signed<T>::value ? kInt8File : kUInt8File;
}

// Input extent over output extent, or (in - 1) / (out - 1) with align_corners and more than one output.
float sourceScale(int in, int out, bool align_corners) {
  // Example: align_corners with in = 4 and out = 7 gives 3 / 6 = 0.5, so output 6 samples 3.0, the
  // last input. Without align_corners the scale is 4 / 7. With one output the plain ratio is used,
  // and output 0 samples 0 either way.
  if (align_corners && out > 1) return static_cast<float>(in - 1) / static_cast<float>(out - 1);
  return static_cast<float>(in) / static_cast<float>(out);
}

// Where output index o of an axis samples the input: the two neighbours and the weight of the second.
struct Tap {
  int a, b;
  float f;
};

// Example: in = 4, out = 8, no align_corners gives s = 0.5. Output 3 gets at = 1.5, so {1, 2,
// 0.5}. Output 7 gets at = 3.5, so {3, 3, 0.5}: the second neighbour is clamped and the edge row
// counts twice.
std::vector<Tap> bilinearTaps(int in, int out, bool align_corners) {
  const float s = sourceScale(in, out, align_corners);
  std::vector<Tap> taps(static_cast<size_t>(out));
  for (int o = 0; o < out; ++o) {
    const float at = s * static_cast<float>(o);
    // The scales keep floor(at) inside the input; the bound only guards float rounding.
    const int a = std::min(static_cast<int>(std::floor(at)), in - 1);
    taps[o] = {a, std::min(in - 1, a + 1), at - static_cast<float>(a)};
  }
  return taps;
}

std::vector<int> nearestTaps(int in, int out) {
  const float s = sourceScale(in, out, false);
  std::vector<int> index(static_cast<size_t>(out));
  // Example: in = 3, out = 2 gives s = 1.5, so output 1 samples floor(1.5) = 1. The min guards
  // against float rounding past the last index.
  for (int o = 0; o < out; ++o) index[o] = std::min(in - 1, static_cast<int>(std::floor(s * static_cast<float>(o))));
  return index;
}

// The shapes of a forward: input [N, C, H, W], output [N, C, Ho, Wo], none of them 0.
struct ResizeShapes {
  int N, C, H, W, Ho, Wo;
};

// NCHW, both families: per image, a parallel loop over channels; `pixel` writes output (j, k) of a plane.
template <class T, class Pixel>
void forEachPlane(const T* src, T* dst, const ResizeShapes& s, int threads, Pixel pixel) {
  // Sizes are computed in size_t so that large planes do not overflow int before the pointer
  // arithmetic.
  const size_t in_plane = static_cast<size_t>(s.H) * s.W, out_plane = static_cast<size_t>(s.Ho) * s.Wo;
  for (int n = 0; n < s.N; ++n) {
#pragma omp parallel for num_threads(std::max(1, threads)) schedule(static)
    // Each iteration reads and writes only its own channel plane, so the threads share nothing but
    // the read-only tap tables.
    for (int c = 0; c < s.C; ++c) {
      const size_t p = static_cast<size_t>(n) * s.C + c;
      const T* plane = src + p * in_plane;
      T* o = dst + p * out_plane;
      for (int j = 0; j < s.Ho; ++j) {
        for (int k = 0; k < s.Wo; ++k) o[static_cast<size_t>(j) * s.Wo + k] = pixel(plane, j, k);
      }
    }
  }
}

// NC8HW8: per image and channel block, a parallel loop over output rows; `row` writes one output row.
template <class T, class Row>
void forEachBlockRow(const T* src, T* dst, const ResizeShapes& s, int threads, Row row) {
  // Channels are rounded up to whole blocks, so the padding lanes of the last block are resized
  // along with the real ones.
  const int blocks = channelBlocks(s.C, kNC8HW8Block);
  for (int n = 0; n < s.N; ++n) {
    for (int b = 0; b < blocks; ++b) {
      const T* plane = src + nc8hw8PlaneOffset(n, b, blocks, s.H, s.W);
      // The output offset uses the output extents Ho and Wo, the input offset the input extents H
      // and W.
      T* o = dst + nc8hw8PlaneOffset(n, b, blocks, s.Ho, s.Wo);
#pragma omp parallel for num_threads(std::max(1, threads)) schedule(static)
      // One output row of 8-byte pixels per iteration; the rows do not overlap, so the iterations
      // are independent.
      for (int j = 0; j < s.Ho; ++j) row(plane, o + static_cast<size_t>(j) * s.Wo * kNC8HW8Block, j);
    }
  }
}

// The NCHW template of both types.
template <class T>
void resizeBilinearCommon(const T* src, T* dst, const ResizeShapes& s, bool align_corners, int threads) {
  const std::vector<Tap> rows = bilinearTaps(s.H, s.Ho, align_corners);
  const std::vector<Tap> cols = bilinearTaps(s.W, s.Wo, align_corners);
  forEachPlane(src, dst, s, threads, [&](const T* plane, int j, int k) {
    const Tap y = rows[j], x = cols[k];
    const auto p = [&](int r, int c) { return static_cast<float>(plane[static_cast<size_t>(r) * s.W + c]); };
    // This grouping of multiplies and adds is the one the header documents. Regrouping changes
    // float rounding, and so can change the truncated bytes.
    float v = (1.0f - y.f) * ((1.0f - x.f) * p(y.a, x.a)) + (1.0f - x.f) * (y.f * p(y.b, x.a));
    v = v + x.f * ((1.0f - y.f) * p(y.a, x.b));
    v = v + x.f * (y.f * p(y.b, x.b));
    // The conversion truncates toward zero. For int8, negative results move up toward zero rather
    // than down.
    return static_cast<T>(v);
  });
}

template <class T>
void resizeNearestNeighborCommon(const T* src, T* dst, const ResizeShapes& s, int threads) {
  const std::vector<int> rows = nearestTaps(s.H, s.Ho), cols = nearestTaps(s.W, s.Wo);
  forEachPlane(src, dst, s, threads, [&](const T* plane, int j, int k) {
    return plane[static_cast<size_t>(rows[j]) * s.W + cols[k]];
  });
}

// Only forward's uint8 NC8HW8 case reaches this; int8 NC8HW8 bilinear is rejected there.
void resizeBilinearForNC8HW8(const uint8_t* src, uint8_t* dst, const ResizeShapes& s, bool align_corners,
                             int threads) {
  const std::vector<Tap> rows = bilinearTaps(s.H, s.Ho, align_corners);
  const std::vector<Tap> cols = bilinearTaps(s.W, s.Wo, align_corners);
  forEachBlockRow(src, dst, s, threads, [&](const uint8_t* plane, uint8_t* o, int j) {
    const Tap y = rows[j];
    const uint8_t* row_a = plane + static_cast<size_t>(y.a) * s.W * kNC8HW8Block;
    const uint8_t* row_b = plane + static_cast<size_t>(y.b) * s.W * kNC8HW8Block;
    for (int k = 0; k < s.Wo; ++k) {
      const Tap x = cols[k];
      // Example: y.f = 0.25 and x.f = 0.5 give w00 = 0.375, w10 = 0.125, w01 = 0.375 and w11 =
      // 0.125, which sum to 1.
      const float w00 = (1.0f - y.f) * (1.0f - x.f), w10 = y.f * (1.0f - x.f);
      const float w01 = (1.0f - y.f) * x.f, w11 = y.f * x.f;
      // Widens one 8-byte pixel to two float32x4 halves: channels 0..3 and 4..7 of the block.
      const auto lanes = [](const uint8_t* p) {
        const uint16x8_t v = vmovl_u8(vld1_u8(p));
        return float32x4x2_t{{vcvtq_f32_u32(vmovl_u16(vget_low_u16(v))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(v)))}};
      };
      const float32x4x2_t p00 = lanes(row_a + x.a * kNC8HW8Block), p10 = lanes(row_b + x.a * kNC8HW8Block);
      const float32x4x2_t p01 = lanes(row_a + x.b * kNC8HW8Block), p11 = lanes(row_b + x.b * kNC8HW8Block);
      uint32x4_t half[2];
      for (int h = 0; h < 2; ++h) {
        float32x4_t v = vaddq_f32(vmulq_n_f32(p00.val[h], w00), vmulq_n_f32(p10.val[h], w10));
        v = vaddq_f32(v, vmulq_n_f32(p01.val[h], w01));
        v = vaddq_f32(v, vmulq_n_f32(p11.val[h], w11));
        half[h] = vcvtq_u32_f32(v);  // truncates; negative values become 0
      }
      // Both narrowings saturate, so any sum that float rounding pushes past 255 is stored as 255.
      const uint16x8_t narrow = vcombine_u16(vqmovn_u32(half[0]), vqmovn_u32(half[1]));
      vst1_u8(o + static_cast<size_t>(k) * kNC8HW8Block, vqmovn_u16(narrow));
    }
  });
}

template <class T>
void resizeNearestNeighborForNC8HW8(const T* src, T* dst, const ResizeShapes& s, int threads) {
  const std::vector<int> rows = nearestTaps(s.H, s.Ho), cols = nearestTaps(s.W, s.Wo);
  forEachBlockRow(src, dst, s, threads, [&](const T* plane, T* o, int j) {
    const T* row = plane + static_cast<size_t>(rows[j]) * s.W * kNC8HW8Block;
    for (int k = 0; k < s.Wo; ++k) {
      // Copies the whole 8-byte pixel, padding lanes included.
      std::memcpy(o + static_cast<size_t>(k) * kNC8HW8Block, row + cols[k] * kNC8HW8Block, kNC8HW8Block);
    }
  });
}

void resizeNearestNeighborInt8ForNC8HW8(const int8_t* src, int8_t* dst, const ResizeShapes& s, int threads) {
  resizeNearestNeighborForNC8HW8(src, dst, s, threads);
}

void resizeNearestNeighborUInt8ForNC8HW8(const uint8_t* src, uint8_t* dst, const ResizeShapes& s, int threads) {
  resizeNearestNeighborForNC8HW8(src, dst, s, threads);
}

}  // namespace

template <class T>
int ResizeBilinearCPU8Bit<T>::forward() {
  NOLK_LOGD("ResizeBilinearCPU UINT8::forward\n");
  // NC8HW8 bilinear is taken only for uint8; an int8 tensor in format 3 falls to the error below.
  const bool blocked = data_format_ == 3 && std::is_same<T, uint8_t>::value;
  if (data_format_ != 0 && !blocked) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "received unsupported data format in op ResizeBilinear", leafFile<T>(),
             "forward");
    return -1;
  }
  std::vector<int> in, out;
  const void* src = nullptr;
  void* dst = nullptr;
  // Passes 8 for NC8HW8 and 1 for NCHW; a false result means the buffers or shapes did not fit,
  // and forward returns -1.
  if (!forwardBuffers(blocked ? kNC8HW8Block : 1, 1, leafFile<T>(), in, out, src, dst)) return -1;
  // A null output with success means there is nothing to write, so the forward still reports 0.
  if (dst == nullptr) return 0;
  // The batch size is taken by magnitude, so a negative leading dimension still counts its images.
  const ResizeShapes s{std::abs(in[0]), in[1], in[2], in[3], out[2], out[3]};
  if (blocked) {
    resizeBilinearForNC8HW8(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), s, align_corners,
                            num_of_threads_);
  } else {
    resizeBilinearCommon(static_cast<const T*>(src), static_cast<T*>(dst), s, align_corners, num_of_threads_);
  }
  return 0;
}

template <class T>
int ResizeNearestNeighborCPU8Bit<T>::forward() {
  NOLK_LOGD("ResizeNearestNeighborCPU UINT8::forward\n");
  if (data_format_ != 0 && data_format_ != 3) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "received unsupported data format in op ResizeNearestNeighbor",
             leafFile<T>(), "forward");
    return -1;
  }
  std::vector<int> in, out;
  const void* src = nullptr;
  void* dst = nullptr;
  if (!forwardBuffers(data_format_ == 3 ? kNC8HW8Block : 1, 1, leafFile<T>(), in, out, src, dst)) return -1;
  if (dst == nullptr) return 0;
  const ResizeShapes s{std::abs(in[0]), in[1], in[2], in[3], out[2], out[3]};
  const auto* from = static_cast<const T*>(src);
  auto* to = static_cast<T*>(dst);
  if (data_format_ == 0) {
    resizeNearestNeighborCommon(from, to, s, num_of_threads_);
  } else if constexpr (std::is_signed<T>::value) {
    resizeNearestNeighborInt8ForNC8HW8(from, to, s, num_of_threads_);
  } else {
    resizeNearestNeighborUInt8ForNC8HW8(from, to, s, num_of_threads_);
  }
  return 0;
}

template class ResizeBilinearCPU8Bit<int8_t>;
template class ResizeBilinearCPU8Bit<uint8_t>;
template class ResizeNearestNeighborCPU8Bit<int8_t>;
template class ResizeNearestNeighborCPU8Bit<uint8_t>;

}  // namespace nolkllm
