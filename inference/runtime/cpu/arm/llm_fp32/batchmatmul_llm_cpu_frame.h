// The forward both float leaves of the batched matmul share. A leaf passes its element type and its
// Kernels, a struct of the kernels of its data type:
//   scoresSingleRow, scoresMultiRow, valuesSingleRow, valuesMultiRow   (as attentionScoresSingleRowFp32 …)
//   transposeValues(values, L, HD, dst)   the value cache [L, HD] to the panels [HD, L];
//   product, productTransposed            (as batchMatmulFp32 / batchMatmulTransposedFp32).
#pragma once

#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_regroup.h"
#include "inference/runtime/cpu/llm_op/batchmatmul_llm_cpu.h"

namespace nolkllm {

// Runs the product that the mode ready_ selects on the raw buffers, with Kernels doing the
// arithmetic. Returns checkReady's error, or 0 when there is no work, or -2 when the second matrix
// is missing; otherwise returns 0 and fills times.
template <class T, class Kernels>
int BatchMatMulLLMCPU::forwardProduct(const char* file, const char* leaf, ForwardTimes* times) {
  const int ready = checkReady(file, leaf);
  if (ready != 0 || !hasWork()) return ready;
  const T* A = static_cast<const T*>(input0_->memBlock()->data_);
  const T* B = static_cast<const T*>(secondMatrix(file, leaf));
  T* Y = static_cast<T*>(output_->memBlock()->data_);
  // A missing second matrix still frees the scratch and clears the mode, as the normal end does.
  if (B == nullptr) {
    releaseScratch();
    ready_ = Mode::kNone;
    return -2;
  }
  profileStart(runtime_, "BatchMatmul");
  const uint32_t start = nowMicros();
  int transpose_us = 0;
  const int S = s_, H = h_, D = d_, L = l_;
  switch (ready_) {
    case Mode::kQK:
      NOLK_LOGD("bmm(QK): src0[%d, %d, %d], src1[%d, %d, %d] --> dst[%d, %d, %d]", S, H, D, L, H, D, H, S, L);
      if (S < 2) {
        // A single query row reads keys in place: each cache position holds H heads of D values,
        // hence the stride H*D.
        Kernels::scoresSingleRow(A, B, H * D, H, L, D, scale_, Y, num_of_threads_);
      } else {
        const uint32_t t0 = nowMicros();
        auto* q = static_cast<T*>(src0_trans_);
        auto* k = static_cast<T*>(src1_trans_);
        // Queries [S, H, D] and keys [L, H, D] become head panels [H, S, D] and [H, L, D] in the
        // scratch buffers; only this regrouping counts as transpose time.
        swapLeadingAxes(A, q, S, H, D);
        swapLeadingAxes(B, k, L, H, D);
        transpose_us = elapsedMicros(t0);
        Kernels::scoresMultiRow(q, k, H, S, L, D, scale_, Y, num_of_threads_);
      }
      break;
    case Mode::kQKV:
      NOLK_LOGD("bmm(QKV): src0[%d, %d, %d], src1[%d, %d, %d] --> dst[%d, %d, %d]", H, S, L, L, H, D, S, H, D);
      if (S < 2) {
        Kernels::valuesSingleRow(A, B, H * D, H, L, D, Y, num_of_threads_);
      } else {
        const uint32_t t0 = nowMicros();
        auto* v = static_cast<T*>(src1_trans_);
        auto* o = static_cast<T*>(dst_trans_);
        Kernels::transposeValues(B, L, H * D, v);
        const uint32_t t1 = nowMicros();
        Kernels::valuesMultiRow(A, v, H, S, L, D, o, num_of_threads_);
        const uint32_t t2 = nowMicros();
        swapLeadingAxes(o, Y, H, S, D);
        // Transpose time is the value transposition plus the regrouping of the [H, S, D] outputs
        // back to [S, H, D], without the product itself.
        transpose_us = static_cast<int>((t1 - t0) + (nowMicros() - t2));
      }
      break;
    case Mode::kTranspose:
      NOLK_LOGD("bmm: Transposed");
      // The generic paths take S as the batch, H as rows, D as the summed length and L as columns.
      Kernels::productTransposed(A, B, S, H, D, L, Y);
      break;
    case Mode::kNotTranspose:
      NOLK_LOGD("bmm: Not Transposed");
      NOLK_LOGD("bmm: src0[%d, %d, %d], src1[%d, %d, %d] --> dst[%d, %d, %d]", S, H, D, S, D, L, S, H, L);
      Kernels::product(A, B, S, H, D, L, Y);
      break;
    case Mode::kNone:
      break;
  }
  releaseScratch();
  ready_ = Mode::kNone;
  profileStop(runtime_, "BatchMatmul");
  times->computed = true;
  times->total_us = elapsedMicros(start);
  times->transpose_us = transpose_us;
  return 0;
}

}  // namespace nolkllm
