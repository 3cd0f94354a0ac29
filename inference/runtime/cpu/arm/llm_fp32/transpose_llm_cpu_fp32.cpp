/*
 * Runs the fp32 Transpose of rank-4 tensors for two permutations, [0, 2, 1, 3] and [0, 2, 3, 1].
 * forward first checks that the perm length matches both tensors' ranks and that each output dim
 * equals the input dim the perm names. It then passes the four input dims to
 * transposeDataFormat4d, which keeps the first axis and transposes each of its slices separately.
 * Every mismatch or unsupported perm returns -2. profileStart and profileStop bracket the kernel,
 * and gettimeofday timing goes only to the debug log.
 */
#include <sys/time.h>

#include <cstddef>

#include "inference/runtime/cpu/arm/llm_fp32/transpose_fp32.h"
#include "inference/runtime/cpu/llm_op/transpose_llm_cpu.h"

namespace nolkllm {

namespace {

// Wall-clock microseconds from gettimeofday, used only for the cost line in the debug log.
long long nowMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The input [d0, d1, d2, d3] permuted by one of the two supported perms; false for any other.
bool transposeDataFormat4d(const float* src, float* dst, const int (&d)[4], const std::vector<uint32_t>& perm) {
  // Elements in one slice of the first axis. Both perms keep that axis, so slice n starts at n *
  // volume in src and in dst; for example, d = [2, 3, 4, 5] gives 60.
  const size_t volume = static_cast<size_t>(d[1]) * d[2] * d[3];
  if (perm == std::vector<uint32_t>{0, 2, 1, 3}) {
    NOLK_LOGD("transposeDataFormat4d: perm[0, 2, 1, 3], input[%d, %d, %d, %d] --> output[%d, %d, %d, %d]", d[0], d[1],
              d[2], d[3], d[0], d[2], d[1], d[3]);
    // Per slice, the first two of the remaining three axes swap: [3, 4, 5] becomes [4, 3, 5].
    for (int n = 0; n < d[0]; ++n)
      transposeDataFormat3d(src + n * volume, dst + n * volume, {d[1], d[2], d[3]}, {1, 0, 2});
    return true;
  }
  if (perm == std::vector<uint32_t>{0, 2, 3, 1}) {
    NOLK_LOGD("transposeDataFormat4d: perm[0, 2, 3, 1], input[%d, %d, %d, %d] --> output[%d, %d, %d, %d]", d[0], d[1],
              d[2], d[3], d[0], d[2], d[3], d[1]);
    // Per slice, the data is a d[1] x (d[2] * d[3]) matrix that becomes its transpose. For
    // example, [3, 4, 5] is a 3 x 20 matrix written out as 20 x 3.
    const int cols = d[2] * d[3];
    for (int n = 0; n < d[0]; ++n) transposeMatrix(src + n * volume, dst + n * volume, d[1], cols, cols, d[1]);
    return true;
  }
  return false;
}

}  // namespace

int TransposeLLMCPUFP32::forward() {
  NOLK_LOGD("TransposeLLMCPUFP32::forward\n");
  const auto* src = static_cast<const float*>(input_->memBlock()->data_);
  auto* dst = static_cast<float*>(output_->memBlock()->data_);
  const long long start = nowMicros();
  const size_t rank = perm_.size();
  // The rank check comes before any dim lookup, so dim(i) below is read only for ranks that match.
  if (rank != input_->dims_.size() || rank != output_->dims_.size()) {
    NOLK_LOGE("TranposeLLMCPUFP32's perm size is not consistent with bottom or top dimSize");
    return -2;
  }
  // Only rank 4 can fit. The loop stops at the first output dim that differs from the input dim at
  // perm_[i].
  bool fits = rank == 4;
  for (size_t i = 0; fits && i < 4; ++i) fits = output_->dim(i) == input_->dim(static_cast<int>(perm_[i]));
  if (!fits) {
    NOLK_LOGD("TransposeLLMCPUFP32 perm is not consistent with bottom and top shape OR perm not supported.");
    return -2;
  }
  profileStart(runtime_, "Transpose");
  const int d[4] = {input_->dim(0), input_->dim(1), input_->dim(2), input_->dim(3)};
  NOLK_LOGD("TranposeLLMCPUFP32: bottom[%d, %d, %d, %d], top[%d, %d, %d, %d], perm:[%u, %u, %u, %u].", d[0], d[1], d[2],
            d[3], output_->dim(0), output_->dim(1), output_->dim(2), output_->dim(3), perm_[0], perm_[1], perm_[2],
            perm_[3]);
  // A perm that fits the shapes but is neither supported one would leave the output unwritten.
  if (!transposeDataFormat4d(src, dst, d, perm_)) {
    NOLK_LOGD("TransposeLLMCPUFP32 perm is not consistent with bottom and top shape OR perm not supported.");
    profileStop(runtime_, "Transpose");
    return -2;
  }
  // The elapsed microseconds are narrowed to int for the log.
  NOLK_LOGD("TransposeLLMCPUFP32 cost time : %d us\n", static_cast<int>(nowMicros() - start));
  profileStop(runtime_, "Transpose");
  return 0;
}

}  // namespace nolkllm
