// The fp32 NC4HW4 micro-kernels on fixed problems, shared by the timed benchmarks and the repeat mode
// that the instruction-count script runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nolkbench {

enum class Fp32Kernel { kGemmTile16, kGemmTile16Bias, kGemm, kGemmTile1, kConvRow, kConvWindow, kDepthwise3x3 };

struct Fp32Shape {
  std::string name;  // e.g. "gemm_tile16/depth256/oc64"
  Fp32Kernel kernel;
  int64_t icB, ocB;
  int64_t pixels;  // GEMM pixels, convolution run length (1 for the window kernel), depthwise plane side
  int64_t taps;    // kernel rows = columns of the convolution kernels (1 for GEMM)
  bool smoke;      // kept in a smoke run
  double target = 0;  // instructions per multiply-add to reach (0: none)
};

// Every benchmarked problem: the GEMM kernels at depths 64 to 1024, the convolution kernels at 3x3 (the
// depthwise one over a square plane of one channel block).
const std::vector<Fp32Shape>& fp32Shapes();

// Inputs, weights and output of one shape, and one call of its kernel.
class Fp32Problem {
 public:
  explicit Fp32Problem(const Fp32Shape& shape);
  void run();
  int64_t macs() const;  // multiply-adds per call

 private:
  Fp32Shape shape_;
  int64_t width_;  // input pixels per row of the convolution image
  std::vector<float> src_, weights_, bias_, dst_;
};

}  // namespace nolkbench
