/*
 * Plans a strided slice over four axes. The constructor copies the start, end and stride lists.
 * resize turns them into a first index, step and count per NCHW axis, which it stores for the
 * leaf's gather and uses for the output shape.
 */
#include "inference/runtime/cpu/op/stridedslice_cpu.h"

#include <algorithm>
#include <cstdlib>

#include "inference/runtime/cpu/arm/common/stridedslice_cpu_leaf.h"

namespace nolkllm {

namespace {
constexpr const char* kStridedsliceFile = "inference/runtime/cpu/op/stridedslice_cpu";

template <class V>
std::vector<int> widen(const V* v) {
  // A null list becomes empty, which the constructor's size check refuses.
  return v == nullptr ? std::vector<int>() : std::vector<int>(v->begin(), v->end());
}
}  // namespace

Operator* StridedSliceCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                         std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                         Runtime* runtime) {
  return createClassicLeaf<lite::StridedSliceParam, StridedSliceCPUFP32, StridedSliceCPUUINT8, StridedSliceCPUINT8>(
      kStridedsliceFile, "StridedSliceCPUCreator", inputs, outputs, weights, layer, runtime);
}

StridedSliceCPU::StridedSliceCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, const lite::StridedSliceParam& param,
                                 Runtime* runtime)
    : ClassicOperator("StridedSliceCPU", inputs, outputs, weights, runtime),
      start_idx(widen(param.start_idx())),
      end_idx(widen(param.end_idx())),
      stride(widen(param.stride())) {
  // Later code reads four entries of each list.
  if (start_idx.size() < 4 || end_idx.size() < 4 || stride.size() < 4) {
    NOLK_LOGE("StridedSliceCPU: invalid parameters: start_idx, end_idx and stride need 4 entries, got %d, %d, %d.",
              static_cast<int>(start_idx.size()), static_cast<int>(end_idx.size()), static_cast<int>(stride.size()));
    valid_ = false;
    return;
  }
  NOLK_LOGD("StridedSliceCPU start_idx: %d %d %d %d.", start_idx[0], start_idx[1], start_idx[2], start_idx[3]);
  NOLK_LOGD("StridedSliceCPU end_idx: %d %d %d %d.", end_idx[0], end_idx[1], end_idx[2], end_idx[3]);
  NOLK_LOGD("StridedSliceCPU stride: %u %u %u %u.", stride[0], stride[1], stride[2], stride[3]);
}

int StridedSliceCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  constexpr int kAxis[4] = {0, 2, 3, 1};  // parameter entry k (N, H, W, C) addresses NCHW axis kAxis[k]
  std::array<int, 4> first, step, count;
  for (int k = 0; k < 4; ++k) {
    const int axis = kAxis[k];
    // The batch extent is taken as its absolute value.
    const int extent = axis == 0 ? std::abs(in[0]) : in[axis];
    const int b = start_idx[k], e = end_idx[k], s = stride[k];
    if (s < 1) {
      NOLK_LOGE("StridedSliceCPU stride %d of entry %d is below 1.", s, k);
      return -1;
    }
    // Both bounds at most 0 select the whole axis. A positive start with a negative end leaves to
    // negative, so the count check fails.
    const bool whole = b <= 0 && e <= 0;
    const int64_t from = whole ? 0 : b;
    const int64_t to = whole || e == 0 ? extent : std::min(e, extent);
    if (from < 0 || from >= extent) {
      NOLK_LOGE("StridedSliceCPU start %d of entry %d is outside its axis of extent %d.", b, k, extent);
      return -1;
    }
    // This is the ceiling of (to - from) / s. Extent 10, start 1, end 8 and stride 3 give (7 + 2)
    // / 3 = 3, which are indices 1, 4 and 7.
    const int64_t n = (to - from + s - 1) / s;
    if (n <= 0) {
      NOLK_LOGE("StridedSliceCPU start %d, end %d of entry %d give an empty extent.", b, e, k);
      return -1;
    }
    first[axis] = static_cast<int>(from);
    step[axis] = s;
    count[axis] = static_cast<int>(n);
  }
  // The plan is stored only after all four axes pass, so a failed resize keeps the previous one.
  first_ = first, step_ = step, count_ = count;
  return setOutputShape(top_, {count[0], count[1], count[2], count[3]});
}

}  // namespace nolkllm
