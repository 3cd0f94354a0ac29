#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_fp32_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_regroup.h"
#include "inference/runtime/cpu/llm_op/batchmatmul_llm_cpu.h"

namespace nolkllm {
int BatchMatMulLLMCPUFP32::forward() {
  NOLK_LOGD("BatchMatMulLLMCPUFP32::forward\n");
  const int ready = checkReady(__FILE__, "BatchMatMulLLMCPUFP32");
  if (ready != 0 || !hasWork()) return ready;
  const float* A = static_cast<const float*>(input0_->memBlock()->data_);
  const float* B = static_cast<const float*>(secondMatrix(__FILE__, "BatchMatMulLLMCPUFP32"));
  float* Y = static_cast<float*>(output_->memBlock()->data_);
  if (B == nullptr) {
    releaseScratch();
    ready_ = Mode::kNone;
    return -2;
  }
  profileStart(runtime_, "BatchMatmul");
  const int start = nowMicros();
  int transpose_us = 0;
  const int S = s_, H = h_, D = d_, L = l_;
  switch (ready_) {
    case Mode::kQK:
      NOLK_LOGD("bmm(QK): src0[%d, %d, %d], src1[%d, %d, %d] --> dst[%d, %d, %d]", S, H, D, L, H, D, H, S, L);
      if (S < 2) {
        attentionScoresSingleRowFp32(A, B, H * D, H, L, D, scale_, Y, num_of_threads_);
      } else {
        const int t0 = nowMicros();
        auto* q = static_cast<float*>(src0_trans_);
        auto* k = static_cast<float*>(src1_trans_);
        swapLeadingAxes(A, q, S, H, D);
        swapLeadingAxes(B, k, L, H, D);
        transpose_us = nowMicros() - t0;
        attentionScoresMultiRowFp32(q, k, H, S, L, D, scale_, Y, num_of_threads_);
      }
      break;
    case Mode::kQKV:
      NOLK_LOGD("bmm(QKV): src0[%d, %d, %d], src1[%d, %d, %d] --> dst[%d, %d, %d]", H, S, L, L, H, D, S, H, D);
      if (S < 2) {
        attentionValuesSingleRowFp32(A, B, H * D, H, L, D, Y, num_of_threads_);
      } else {
        const int t0 = nowMicros();
        auto* v = static_cast<float*>(src1_trans_);
        auto* o = static_cast<float*>(dst_trans_);
        transposeRows(B, v, L, H * D);
        const int t1 = nowMicros();
        attentionValuesMultiRowFp32(A, v, H, S, L, D, o, num_of_threads_);
        const int t2 = nowMicros();
        swapLeadingAxes(o, Y, H, S, D);
        transpose_us = (t1 - t0) + (nowMicros() - t2);
      }
      break;
    case Mode::kTranspose:
      NOLK_LOGD("bmm: Transposed");
      batchMatmulTransposedFp32(A, B, S, H, D, L, Y);
      break;
    case Mode::kNotTranspose:
      NOLK_LOGD("bmm: Not Transposed");
      NOLK_LOGD("bmm: src0[%d, %d, %d], src1[%d, %d, %d] --> dst[%d, %d, %d]", S, H, D, S, D, L, S, H, L);
      batchMatmulFp32(A, B, S, H, D, L, Y);
      break;
    case Mode::kNone:
      break;
  }
  releaseScratch();
  ready_ = Mode::kNone;
  profileStop(runtime_, "BatchMatmul");
  if (llm_op_index_ == 0) {
    NOLK_LOGW_F("forward", "BatchMatMulLLMCPUFP32 cost time : %d us\n", nowMicros() - start);
    NOLK_LOGW_F("forward", "BatchMatMulLLMCPUFP32 transpose3d cost time : %d us\n", transpose_us);
  }
  return 0;
}

}  // namespace nolkllm
