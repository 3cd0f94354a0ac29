/*
 * Applies the elementwise Arithmetic kinds to fp32 data, choosing by the kind_ string and the
 * layout. forward fetches the full input and output blocks and dispatches to the NC4HW4 or NCHW
 * branch. Scalar kinds run through map across OpenMP threads. Kinds with a second operand go
 * through withOperand, which takes it from second_ or constant_ and reads it according to
 * operand_. DOT and TRIL have their own routines. Unsupported kinds log and return -3.
 */
#include "inference/runtime/cpu/arm/fp32/arithmetic_cpu_fp32.h"

#include <cstdlib>
#include <cstring>

#include "inference/runtime/cpu/arm/fp32/elementwise_fp32.h"
#include "inference/runtime/cpu/op/classic_checks.h"

namespace nolkllm {

namespace {

// y = f(x) over `count` floats, split over the threads.
template <class F>
void map(float* y, const float* x, int64_t count, int threads, F f) {
#pragma omp parallel for num_threads(threads) schedule(static)
  // Each element reads only its own index, so a static split needs no synchronisation, and y == x
  // gives the same result.
  for (int64_t i = 0; i < count; ++i) y[i] = f(x[i]);
}

}  // namespace

int ArithmeticCPUFP32::forward() {
  const int64_t count = top_->count_;
  auto* y = static_cast<float*>(blockData(top_, count, sizeof(float), "forward"));
  const auto* x = static_cast<const float*>(blockData(bottom_, count, sizeof(float), "forward"));
  if (y == nullptr || x == nullptr) return -1;
  return data_format_ == 1 ? forwardNC4HW4(y, x) : forwardNCHW(y, x);
}

int ArithmeticCPUFP32::forwardNC4HW4(float* y, const float* x) {
  NOLK_LOGD("nolkllm::NC4HW4 arithmeticForward");
  const int64_t count = top_->count_;
  // These are copied into locals so the lambdas capture plain floats instead of this.
  const float a = a_, b = b_;
  if (kind_ == "MAD") {
    map(y, x, count, num_of_threads_, [a, b](float v) { return v * a + b; });
  } else if (kind_ == "NEG") {
    map(y, x, count, num_of_threads_, [](float v) { return -v; });
  } else if (kind_ == "SUB") {
    map(y, x, count, num_of_threads_, [b](float v) { return v - b; });
  } else if (kind_ == "SUB_REVERSE") {
    map(y, x, count, num_of_threads_, [b](float v) { return b - v; });
  } else if (kind_ == "MUL") {
    map(y, x, count, num_of_threads_, [a](float v) { return v * a; });
  } else if (kind_ == "SCALE") {
    // SCALE and ELTWISE_MUL share the same op. SCALE differs only inside withOperand, where a
    // per-channel operand takes the activation-aware kernel.
    return withOperand(y, x, [](float v, float s) { return v * s; });
  } else if (kind_ == "ELTWISE_MUL") {
    return withOperand(y, x, [](float v, float s) { return v * s; });
  } else if (kind_ == "ELTWISE_ADD") {
    return withOperand(y, x, [](float v, float s) { return v + s; });
  } else if (kind_ == "DOT") {
    return dot(y, x);
  } else if (kind_ == "TRIL") {
    return tril(y, x, 4);
  } else {
    NOLK_LOGE_F("forward", "NC4HW4 Received unsupported arithmetic type: %s!", kind_.c_str());
    return -3;
  }
  return 0;
}

int ArithmeticCPUFP32::forwardNCHW(float* y, const float* x) {
  if (kind_ == "MUL") {
    const float a = a_;
    map(y, x, top_->count_, num_of_threads_, [a](float v) { return v * a; });
  } else if (kind_ == "TRIL") {
    return tril(y, x, 1);
  } else {
    NOLK_LOGE_F("forward", "NCHW Received unsupported arithmetic type: %s!", kind_.c_str());
    return -3;
  }
  return 0;
}

template <class Op>
int ArithmeticCPUFP32::withOperand(float* y, const float* x, Op op) {
  // A second input must pass matchOperand first. A constant operand skips that check.
  if (second_ != nullptr && !matchOperand("forward")) return -3;
  const int n = std::abs(top_->dim(0)), blocks = (top_->dim(1) + 3) / 4;
  const int64_t plane = static_cast<int64_t>(top_->dim(2)) * top_->dim(3);
  // Floats of one image of s in NC4HW4.
  const int64_t image = operand_ == Operand::kSame ? blocks * plane * 4
                        : operand_ == Operand::kPerChannel ? blocks * 4
                                                            : plane * 4;
  // A batched operand holds one image per batch entry. Otherwise the single image is reused for
  // every entry.
  const int64_t needed = image * (operand_batched_ ? n : 1);
  const float* s = second_ != nullptr
                       ? static_cast<const float*>(blockData(second_, needed, sizeof(float), "forward"))
                       : floatTensorData("ArithmeticCPUFP32", constant_, needed, "forward");
  if (s == nullptr) return -1;
  if (kind_ == "SCALE" && operand_ == Operand::kPerChannel) return scalePerChannel(y, x, s);
  for (int in = 0; in < n; ++in) {
    const float* sn = s + (operand_batched_ ? in * image : 0);
    const int64_t base = static_cast<int64_t>(in) * blocks * plane * 4;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
    for (int cb = 0; cb < blocks; ++cb) {
      for (int64_t p = 0; p < plane; ++p) {
        const int64_t at = base + (cb * plane + p) * 4;
        for (int l = 0; l < 4; ++l) {
          // The per-pixel form reads only lane 0 of each pixel's block, so one value applies to
          // all four channels of that pixel.
          const float v = operand_ == Operand::kSame         ? sn[at - base + l]
                          : operand_ == Operand::kPerChannel ? sn[cb * 4 + l]
                                                             : sn[p * 4];
          y[at + l] = op(x[at + l], v);
        }
      }
    }
  }
  return 0;
}

int ArithmeticCPUFP32::scalePerChannel(float* y, const float* x, const float* s) {
  using ScaleKernel = void (*)(float*, const float*, const float*, size_t, size_t);
  // Only activations 0, 1 and 7 have a per-channel scale kernel. Any other code, for example 2,
  // fails here with -3.
  const ScaleKernel kernel = activation_ == 0   ? scaleFp32ForNC4HW4
                             : activation_ == 1 ? scaleReluFp32ForNC4HW4
                             : activation_ == 7 ? scaleHardSwishFp32ForNC4HW4
                                                : nullptr;
  if (kernel == nullptr) {
    NOLK_LOGE_F("forward", "Received unsupported activation after scale!");
    return -3;
  }
  const int n = std::abs(top_->dim(0)), blocks = (top_->dim(1) + 3) / 4;
  const size_t plane = static_cast<size_t>(top_->dim(2)) * top_->dim(3);
  for (int in = 0; in < n; ++in) {
    const size_t offset = static_cast<size_t>(in) * blocks * plane * 4;
    // When the operand is batched, its pointer advances by one image of blocks * 4 floats per
    // batch entry.
    kernel(y + offset, s + (operand_batched_ ? in * blocks * 4 : 0), x + offset, plane, blocks);
  }
  return 0;
}

// y[0, 0, r, k] = t[r] * x[0, 0, 0, k] for the dot tensor's t2 rows; the rest of the output is 0.
int ArithmeticCPUFP32::dot(float* y, const float* x) {
  // rows is the dot tensor's third dimension, or 1 when it has two or fewer. For example, rows 3
  // with width 5 writes lane 0 of output pixels 0 to 14, each equal to t[r] times lane 0 of input
  // pixel k.
  const int rows = dot_->dims_.size() > 2 ? dot_->dims_[2] : 1, width = top_->dim(3);
  const float* t = floatTensorData("ArithmeticCPUFP32", dot_, rows, "forward");
  if (t == nullptr) return -1;
  // The output is zeroed first because only lane 0 of the first rows * width pixels is written.
  std::memset(y, 0, static_cast<size_t>(top_->count_) * sizeof(float));
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < width; ++k) y[(static_cast<int64_t>(r) * width + k) * 4] = t[r] * x[static_cast<int64_t>(k) * 4];
  return 0;
}

// Zero above the diagonal of every H x H plane; `block` floats per pixel (4 in NC4HW4, 1 in NCHW).
int ArithmeticCPUFP32::tril(float* y, const float* x, int block) {
  const int size = top_->dim(2);
  if (size != top_->dim(3)) {
    NOLK_LOGD("Tril bottom_h != bottom_w");
    return -3;
  }
  // An empty plane leaves y untouched and succeeds.
  if (size <= 0) return 0;
  // planes counts the H x H planes across batch and channel blocks. For example, count 144 with
  // size 3 and block 4 gives 144 / 36 = 4 planes.
  const int64_t planes = top_->count_ / (static_cast<int64_t>(size) * size * block);
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  for (int64_t m = 0; m < planes; ++m) {
    for (int r = 0; r < size; ++r) {
      for (int c = 0; c < size; ++c) {
        const int64_t at = ((m * size + r) * size + c) * block;
        // c > r is strictly above the diagonal, so the diagonal itself is kept. In NC4HW4, all
        // four lanes of a zeroed pixel are cleared.
        for (int l = 0; l < block; ++l) y[at + l] = c > r ? 0.0f : x[at + l];
      }
    }
  }
  return 0;
}

}  // namespace nolkllm
