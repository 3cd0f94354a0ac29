// The 3-D layout transpose for either element type; `matrix(src, dst, rows, cols)` moves one
// rows x cols matrix into cols x rows for perm {0, 2, 1}.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "base/log/nolk_log.h"

namespace nolkllm {

// Dispatches on perm over a [d0, d1, d2] source: {1, 0, 2} copies whole d2-element rows with
// memcpy, {2, 1, 0} moves single elements, and {0, 2, 1} hands each of the d0 planes to matrix.
// Dims or perm of a size other than 3, or any other perm, write nothing.
template <class T, class Matrix>
void transposeDataFormat3dOf(const T* src, T* dst, const std::vector<int>& dims, const std::vector<int>& perm,
                             Matrix matrix) {
  if (dims.size() != 3 || perm.size() != 3) return;
  const int d0 = dims[0], d1 = dims[1], d2 = dims[2];
  const unsigned long elem = sizeof(T);
  NOLK_LOGD("transposeDataFormat3d: sstride_dh * sizeof(T): %lu, sstride_nh: %d, sstride_sql: %d", elem * d2, d2,
            d1 * d2);
  if (perm == std::vector<int>{1, 0, 2}) {
    NOLK_LOGD("transposeDataFormat3d: perm[1, 0, 2]");
    NOLK_LOGD("transposeDataFormat3d: dstride_dh * sizeof(T): %lu, dstride_sql: %d, dstride_nh: %d", elem * d2, d2,
              d2 * d0);
    // Empty outer dimensions write nothing, though the debug logs above have already run.
    if (d0 < 1 || d1 < 1) return;
    for (int i = 0; i < d1; ++i) {
      for (int j = 0; j < d0; ++j) {
        // Destination row (i, j) of [d1, d0, d2] takes source row (j, i). For example, with d0 = 2
        // and d1 = 3, destination row 1 (i = 0, j = 1) reads source row 3.
        std::memcpy(dst + (static_cast<size_t>(i) * d0 + j) * d2, src + (static_cast<size_t>(j) * d1 + i) * d2,
                    sizeof(T) * d2);
      }
    }
  } else if (perm == std::vector<int>{2, 1, 0}) {
    NOLK_LOGD("transposeDataFormat3d: perm[2, 1, 0]");
    NOLK_LOGD("transposeDataFormat3d: dstride_dh * sizeof(T): %lu, dstride_sql: %d, dstride_nh: %d", elem * d1 * d0, 1,
              d0);
    if (d0 < 1 || d1 < 1) return;
    for (int i = 0; i < d2; ++i) {
      for (int j = 0; j < d1; ++j) {
        for (int k = 0; k < d0; ++k) {
          dst[(static_cast<size_t>(i) * d1 + j) * d0 + k] = src[(static_cast<size_t>(k) * d1 + j) * d2 + i];
        }
      }
    }
  } else if (perm == std::vector<int>{0, 2, 1}) {
    NOLK_LOGD("transposeDataFormat3d: perm[0, 2, 1]");
    const size_t plane = static_cast<size_t>(d1) * d2;
    // A plane holds d1*d2 elements both before and after its transpose, so the same offset serves
    // source and destination.
    for (int n = 0; n < d0; ++n) matrix(src + n * plane, dst + n * plane, d1, d2);
  }
}

}  // namespace nolkllm
