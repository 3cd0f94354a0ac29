// The int8 and uint8 NC8HW8 micro-kernels on fixed problems, shared by the timed benchmarks and the repeat mode
// that the instruction-count script runs. Dot-product shapes are listed only where the core has the
// instructions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nolkbench {

enum class Int8Kernel { kGemm1x8, kGemm2x8, kTile8x8, kTile8x8Blocks, kWindowZp, kWindow, kConvTile };

struct Int8Shape {
  std::string name;  // e.g. "int8_tile8x8_sdot/depth256", "uint8_gemm_2x8/depth1024"
  Int8Kernel kernel;
  bool dot;          // the dot-product twin
  int64_t depth;     // input channels (a multiple of 16)
  int64_t taps;      // kernel rows = columns of the window and run kernels (1 for GEMM)
  bool smoke;
  bool uint8 = false;  // the uint8 kernel of that kind (Tile8x8 and windows: the re-centring ones)
  double target = 0;   // instructions per multiply-add to reach (0: none)
  int64_t out_blocks = 1;  // output blocks per call (the blocks tile; 1 elsewhere)
};

const std::vector<Int8Shape>& int8Shapes();

// Inputs, weights, requantisation and output of one shape (its output blocks), and `times` calls of its
// kernel in a tight loop (so an instruction count holds little besides the kernel).
class Int8Problem {
 public:
  explicit Int8Problem(const Int8Shape& shape);
  void run(int64_t times = 1);
  int64_t macs() const;  // multiply-adds per call

 private:
  Int8Shape shape_;
  std::vector<int8_t> src_, weights_, dst_;
  std::vector<int32_t> multipliers_, shifts_, bias_;

  void runUInt8(int64_t times);
};

}  // namespace nolkbench
