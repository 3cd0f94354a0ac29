// Layout transposes of half-precision data (the 3-D form of transpose_fp32.h).
#pragma once

#include <vector>

namespace nolkllm {

// As the single-precision transposeDataFormat3d; plain element moves, no half-precision arithmetic.
void transposeDataFormat3d(const __fp16* src, __fp16* dst, const std::vector<int>& dims, const std::vector<int>& perm);

}  // namespace nolkllm
