/*
 * Slices a 4-D feature map by per-axis start, end and stride lists. resize checks that all three
 * lists have four entries and that the slice has a form the copy handles: whole first three axes
 * and a contiguous range of the last. It then writes the output shape. copyRows, the leaves'
 * shared forward, copies that range from each row byte by byte, so one body serves any element
 * size.
 */
#include "inference/runtime/cpu/llm_op/stridedslice_llm_cpu.h"

#include <cstring>

namespace nolkllm {

namespace {
constexpr int kAxes = 4;
}  // namespace

StridedSliceLLMCPUCreator::StridedSliceLLMCPUCreator() : LLMCPUCreator(__FILE__, "StridedSliceLLMCPUCreator") {}

StridedSliceLLMCPU::StridedSliceLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                       std::vector<Tensor*>&, AttrMap& attrs, Runtime* runtime, int op_index)
    : LLMUnaryOperator(inputs, outputs, runtime, op_index) {
  stride_ = readIntListAttr(attrs, "stride");
  start_idx_ = readIntListAttr(attrs, "start_idx");
  end_idx_ = readIntListAttr(attrs, "end_idx");
  valid_ = input_ != nullptr && output_ != nullptr && outputsApartFromInputs(inputs, outputs);
}

int StridedSliceLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  // Every axis is indexed below, so shorter lists are refused before the loop.
  if (stride_.size() < kAxes || start_idx_.size() < kAxes || end_idx_.size() < kAxes) {
    NOLK_LOGE("stride, start_idx and end_idx need %d entries, have %d, %d and %d.", kAxes,
              static_cast<int>(stride_.size()), static_cast<int>(start_idx_.size()), static_cast<int>(end_idx_.size()));
    return -2;
  }
  std::vector<int> extents(kAxes);
  for (int k = 0; k < kAxes; ++k) {
    const int d = input_->dim(k);
    const int start = start_idx_[k], end = end_idx_[k], stride = stride_[k];
    // When neither start nor end is positive, the axis is taken whole. This includes a negative
    // end with start 0.
    if (end > 0 || start > 0) {
      // Example: start 2, end 10, stride 2 gives (10+2-2-1)/2 = 4, for elements 2, 4, 6 and 8. A
      // zero stride gives extent 0, which then fails both checks below.
      extents[k] = stride == 0 ? 0 : (end + stride - start - 1) / stride;
    } else {
      extents[k] = d;
    }
    // The copy takes whole first three axes and a contiguous range of the last one inside the input.
    const bool whole = extents[k] == d && start == 0;
    // Only the last axis may be a sub-range, and only with stride 1 and 0 <= start < end <= d.
    const bool range = k == kAxes - 1 && stride == 1 && start >= 0 && start < end && end <= d;
    if (!whole && !range) {
      NOLK_LOGE("unsupported slice of axis %d: start %d, end %d, stride %d over %d.", k, start, end, stride, d);
      return -2;
    }
  }
  return writeOutputShape(output_, extents, data_format_);
}

int StridedSliceLLMCPU::copyRows(size_t elem_size, const char* file) {
  profileStart(runtime_, "stridedSlice");
  const int d0 = input_->dim(0), d1 = input_->dim(1), d2 = input_->dim(2), d3 = input_->dim(3);
  if (start_idx_.size() < kAxes || end_idx_.size() < kAxes) return -2;  // refused by resize
  const int s = start_idx_[3], e = end_idx_[3];
  // resize accepts start 0 and end 0 on the last axis as a whole axis, but this copy returns -2
  // for it.
  if (s == 0 && e == 0) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "StridedSliceLLMCPU unsupported strided slice\n", file, "forward");
    return -2;
  }
  if (s < 0 || e <= s || e > d3) return -2;  // refused by resize
  const auto* src = static_cast<const uint8_t*>(input_->memBlock()->data_);
  auto* dst = static_cast<uint8_t*>(output_->memBlock()->data_);
  // Each of the d0*d1*d2 rows of d3 elements gives one output row of e-s elements.
  const long rows = static_cast<long>(d0) * d1 * d2;
  const size_t row_bytes = static_cast<size_t>(e - s) * elem_size;
  for (long r = 0; r < rows; ++r) {
    // Example: d3 8, s 2, e 6. Output row 1 takes source elements 10 to 13, and packs them at
    // output element 4.
    std::memcpy(dst + r * row_bytes, src + (r * d3 + s) * static_cast<long>(elem_size), row_bytes);
  }
  profileStop(runtime_, "stridedSlice");
  return 0;
}

}  // namespace nolkllm
