/*
 * Transposes 3-D fp16 data by a permutation. The shared transposeDataFormat3dOf driver handles
 * dims and perm, and the lambda here moves one rows-by-cols block into cols-by-rows order.
 */
#include "inference/runtime/cpu/arm/llm_fp16/transpose_fp16.h"

#include <cstddef>

#include "inference/runtime/cpu/arm/llm_fp32/transpose_3d.h"

namespace nolkllm {

void transposeDataFormat3d(const __fp16* src, __fp16* dst, const std::vector<int>& dims, const std::vector<int>& perm) {
  transposeDataFormat3dOf(src, dst, dims, perm, [](const __fp16* s, __fp16* d, int rows, int cols) {
    for (int j = 0; j < cols; ++j) {
      // Element (k, j) of the source becomes element (j, k) of the destination.
      for (int k = 0; k < rows; ++k) d[static_cast<size_t>(j) * rows + k] = s[static_cast<size_t>(k) * cols + j];
    }
  });
}

}  // namespace nolkllm
