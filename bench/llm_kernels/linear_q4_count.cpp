// One 4-bit linear path called a given number of times, for the instruction counts of
// count_instructions.sh: the difference of two runs that differ only in the number of calls is the cost
// of the extra calls, activation quantisation included.
//
//   nolk_llm_kernels_count PATH T CALLS [K N]
// PATH is Layout2Fp32, Layout0Fp32, Layout2Fp16 or QuadFp16; one thread; K = N = 4096 by default.
// Prints "skipped" (exit 0) for an fp16 path on a core without half-precision arithmetic.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

namespace {

// A fixed pseudo-random byte stream: cheap to generate, so set-up stays small beside the calls.
struct Bytes {
  uint32_t state = 1;
  uint8_t next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  }
  float unit() { return (next() - 127.5f) / 128.f; }  // in (-1, 1)
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s Layout2Fp32|Layout0Fp32|Layout2Fp16|QuadFp16 T CALLS [K N]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const int T = std::atoi(argv[2]), calls = std::atoi(argv[3]);
  const int K = argc == 6 ? std::atoi(argv[4]) : 4096, N = argc == 6 ? std::atoi(argv[5]) : 4096;
  if (T < 1 || calls < 0 || K < 32 || K % 32 != 0 || N < 8 || N % 8 != 0) {
    std::fprintf(stderr, "T >= 1, CALLS >= 0, K a multiple of 32 and N of 8 expected\n");
    return 2;
  }
  const bool fp16 = std::strstr(path, "Fp16") != nullptr;
  if (fp16 && !nolkllm::cpuHasFp16Arith()) {
    std::puts("skipped");
    return 0;
  }
  const size_t rows = static_cast<size_t>(T);
  Bytes rng;
  std::vector<uint8_t> w(static_cast<size_t>(N) * K / 2);
  for (uint8_t& b : w) b = rng.next();
  std::vector<__fp16> w_scales(static_cast<size_t>(N) * K / 32);
  for (__fp16& s : w_scales) s = static_cast<__fp16>(0.01f * (1.f + rng.unit()));
  std::vector<float> x(rows * K), bias(N), out(rows * N);
  for (float& v : x) v = rng.unit();
  std::vector<__fp16> x16(x.begin(), x.end()), bias16(N), out16(out.size());
  std::vector<int8_t> q(rows * K);
  std::vector<__fp16> q_scales(rows * K / 32);

  for (int i = 0; i < calls; ++i) {
    if (std::strcmp(path, "Layout2Fp32") == 0) {
      nolkllm::linearQ4Layout2RowsFp32(x.data(), T, K, N, w.data(), w_scales.data(), bias.data(), q.data(),
                                       q_scales.data(), out.data(), 1);
    } else if (std::strcmp(path, "Layout0Fp32") == 0) {
      nolkllm::linearQ4Layout0RowsFp32(x.data(), T, K, N, w.data(), w_scales.data(), bias.data(), q.data(),
                                       q_scales.data(), out.data(), 1);
    } else if (std::strcmp(path, "Layout2Fp16") == 0) {
      nolkllm::linearQ4Layout2RowsFp16(x16.data(), T, K, N, w.data(), w_scales.data(), bias16.data(), q.data(),
                                       q_scales.data(), out16.data(), 1);
    } else if (std::strcmp(path, "QuadFp16") == 0) {
      nolkllm::linearQ4QuadFp16(x16.data(), T, K, N, w.data(), w_scales.data(), bias16.data(), out16.data(), 1);
    } else {
      std::fprintf(stderr, "unknown path %s\n", path);
      return 2;
    }
  }
  std::printf("%s T=%d calls=%d out[0]=%g\n", path, T, calls, fp16 ? static_cast<float>(out16[0]) : out[0]);
  return 0;
}
