#include "inference/runtime/cpu/arm/llm_fp16/batch_matmul_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_regroup.h"
#include "inference/runtime/cpu/llm_op/batchmatmul_llm_cpu.h"

namespace nolkllm {
int BatchMatMulLLMCPUFP16::forward() {
  NOLK_LOGD("BatchMatMulLLMCPUFP16::forward\n");
  const int ready = checkReady(__FILE__, "BatchMatMulLLMCPUFP16");
  if (ready != 0 || !hasWork()) return ready;
  const __fp16* A = static_cast<const __fp16*>(input0_->memBlock()->data_);
  const __fp16* B = static_cast<const __fp16*>(secondMatrix(__FILE__, "BatchMatMulLLMCPUFP16"));
  __fp16* Y = static_cast<__fp16*>(output_->memBlock()->data_);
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
        attentionScoresSingleRowFp16(A, B, H * D, H, L, D, scale_, Y, num_of_threads_);
      } else {
        const int t0 = nowMicros();
        auto* q = static_cast<__fp16*>(src0_trans_);
        auto* k = static_cast<__fp16*>(src1_trans_);
        swapLeadingAxes(A, q, S, H, D);
        swapLeadingAxes(B, k, L, H, D);
        transpose_us = nowMicros() - t0;
        attentionScoresMultiRowFp16(q, k, H, S, L, D, scale_, Y, num_of_threads_);
      }
      break;
    case Mode::kQKV:
      NOLK_LOGD("bmm(QKV): src0[%d, %d, %d], src1[%d, %d, %d] --> dst[%d, %d, %d]", H, S, L, L, H, D, S, H, D);
      if (S < 2) {
        attentionValuesSingleRowFp16(A, B, H * D, H, L, D, Y, num_of_threads_);
      } else {
        const int t0 = nowMicros();
        auto* v = static_cast<__fp16*>(src1_trans_);
        auto* o = static_cast<__fp16*>(dst_trans_);
        transposeValueCacheFp16(B, L, H * D, v);
        const int t1 = nowMicros();
        attentionValuesMultiRowFp16(A, v, H, S, L, D, o, num_of_threads_);
        const int t2 = nowMicros();
        swapLeadingAxes(o, Y, H, S, D);
        transpose_us = (t1 - t0) + (nowMicros() - t2);
      }
      break;
    case Mode::kTranspose:
      NOLK_LOGD("bmm: Transposed");
      batchMatmulTransposedFp16(A, B, S, H, D, L, Y);
      break;
    case Mode::kNotTranspose:
      NOLK_LOGD("bmm: Not Transposed");
      NOLK_LOGD("bmm: src0[%d, %d, %d], src1[%d, %d, %d] --> dst[%d, %d, %d]", S, H, D, S, D, L, S, H, L);
      batchMatmulFp16(A, B, S, H, D, L, Y);
      break;
    case Mode::kNone:
      break;
  }
  releaseScratch();
  ready_ = Mode::kNone;
  profileStop(runtime_, "BatchMatmul");
  if (llm_op_index_ == 0) {
    NOLK_LOGD("BatchMatMulLLMCPUFP16 cost time : %d us\n", nowMicros() - start);
    NOLK_LOGD("BatchMatMulLLMCPUFP16 transpose3d cost time : %d us\n", transpose_us);
  }
  return 0;
}

}  // namespace nolkllm
