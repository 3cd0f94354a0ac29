/*
 * Linear layer of the fp16 leaf. forward dispatches on compute_type_: 6 goes to the int8-compute
 * path, which takes only 4-bit block weights in layout 0 or 2, and 2 goes to the fp16-compute
 * path, which takes 4-bit, int8 or fp16 weights. Each path checks scratch and table first, runs
 * one kernel that writes y from x, weights, block scales and bias, then calls finish to apply the
 * optional activation table, release scratch and close the profile span. The elapsed time and a
 * bandwidth figure are logged afterwards when logging allows.
 */
#include <ctime>

#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"
#include "inference/runtime/cpu/llm_op/conv2d_llm_cpu.h"

namespace nolkllm {

namespace {

// Inputs per quantisation block; block weights carry one scale for each 32 inputs.
constexpr int kBlock = 32;

// Folds a timespec into whole microseconds, dropping the sub-microsecond part.
int64_t microseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

// Elapsed microseconds since `start` and the weight bandwidth they give, as the timing messages print them.
struct Timing {
  int elapsed;
  double bandwidth;
};
Timing timingSince(const timespec& start, int K, int N, int T) {
  timespec end{};
  clock_gettime(CLOCK_REALTIME, &end);
  const int elapsed = static_cast<int>(microseconds(end) - microseconds(start));
  const float gigabytes =
      static_cast<float>(static_cast<double>(static_cast<int64_t>(K) * N) * 0.625 / (1 << 30)) * static_cast<float>(T);
  return {elapsed, static_cast<double>(gigabytes) * 1000000 / static_cast<unsigned>(elapsed)};
}

}  // namespace

Conv2dLLMCPUFP16::Conv2dLLMCPUFP16(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index)
    : Conv2dLLMCPU(inputs, outputs, weights, attrs, runtime, op_index) {
  // The bias is taken as fp16 elements; biasData receives the element size.
  bias_data_ = static_cast<const __fp16*>(biasData(sizeof(__fp16)));
}

// Block weights (4-bit, int8) take whole 32-input blocks of group size 32; fp16 weights of the fp16 path
// take any K. Channels come in groups of 8 (layout 2) or 4 (every other kernel).
int Conv2dLLMCPUFP16::checkLimits(int K, int N) const {
  const int type = weight_->data_type_;
  // Types 8 and 6 are the block-weight types; fp16 weights (type 2) skip these checks.
  if (type == 8 || type == 6) {
    if (weight_->group_size_ != kBlock) {
      NOLK_LOGE_F("resize", "block weights need a group size of 32, not %d.", weight_->group_size_);
      return -2;
    }
    if (K % kBlock != 0) {
      NOLK_LOGE_F("resize", "block weights need M to be a multiple of 32, not %d.", K);
      return -2;
    }
    if (weight_->second_region_ == nullptr) {
      NOLK_LOGE_F("resize", "block weights without their scales.");
      return -2;
    }
  }
  // Example: int8 compute with 4-bit weights in layout 2 needs N % 8 == 0, so N = 4100 fails there
  // but passes (4100 % 4 == 0) in every other case. The fp16-compute kernels take channels in
  // quads (N / 4), so a remainder would leave outputs unwritten.
  const int channel_group = compute_type_ == 6 && type == 8 && weight_->layout_code_ == 2 ? 8 : 4;
  if (N % channel_group != 0) {
    NOLK_LOGE_F("resize", "N must be a multiple of %d, not %d.", channel_group, N);
    return -2;
  }
  return 0;
}

int Conv2dLLMCPUFP16::forward() {
  // Any other compute type is refused with -2 before anything is read.
  if (compute_type_ == 6) return forward_int8_compute();
  if (compute_type_ == 2) return forward_fp16_compute();
  NOLK_LOGE("Unsupported compute type %d\n", compute_type_);
  return -2;
}

void Conv2dLLMCPUFP16::finish(__fp16* y, int T, int N) {
  // Runs only after the kernel has written all of y, since the table maps the final values in
  // place; scratch is released afterwards.
  if (table_ != nullptr) activationTableFp16(y, T, N, table_, num_of_threads_);
  freeScratch();
  profileStop(runtime_, "MatMul");
}

int Conv2dLLMCPUFP16::forward_int8_compute() {
  profileStart(runtime_, "MatMul");
  const int K = weight_->dim(0), N = weight_->dim(1);
  const int T = input_->dim(1), batch = input_->dim(0);
  if (llm_op_index_ == 0) NOLK_LOGD("Batch=%d SEQ_LEN=%d M=%d N=%d\n", batch, T, K, N);
  // A failing checkScratch gives -2 without calling checkTable; otherwise the result of checkTable
  // decides.
  const int ready = checkScratch() != 0 ? -2 : checkTable();
  if (ready != 0) return ready;
  timespec start{};
  clock_gettime(CLOCK_REALTIME, &start);

  const int type = weight_->data_type_;
  if (type == 6) {
    // No kernel multiplies int8 weights with int8 activations: refuse rather than leave the output as it was.
    NOLK_LOGE("Do not support weight_dtype %d yet!\n", type);
    return -2;
  }
  if (type != 8) {
    NOLK_LOGE("unsupportted weight_dtype %d\n", type);
    return -2;
  }
  const auto* x = static_cast<const __fp16*>(input_->memBlock()->data_);
  auto* y = static_cast<__fp16*>(output_->memBlock()->data_);
  const auto* w = static_cast<const uint8_t*>(weight_->memory_);
  const auto* w_scales = static_cast<const __fp16*>(weight_->second_region_);
  // Only layouts 2 and 0 have a kernel here; the block scales come from second_region_ as fp16.
  if (weight_->layout_code_ == 2) {
    linearQ4Layout2RowsFp16(x, T, K, N, w, w_scales, bias_data_, act_int8_, act_scale_, y, num_of_threads_);
  } else if (weight_->layout_code_ == 0) {
    linearQ4Layout0RowsFp16(x, T, K, N, w, w_scales, bias_data_, act_int8_, act_scale_, y, num_of_threads_);
  } else {
    NOLK_LOGE("unsupportted tensor format %d\n", weight_->layout_code_);
    return -2;
  }
  finish(y, T, N);
  // Timed only for the first operator and only at debug level, so other calls skip clock
  // arithmetic.
  if (llm_op_index_ == 0 && logEnabled(kLogDebug)) {
    const Timing timing = timingSince(start, K, N, T);
    NOLK_LOGD("Conv2dLLMCPUFP16(compute int8) cost time : %d us bandwidth : %.2f GB/s\n", timing.elapsed,
              timing.bandwidth);
  }
  return 0;
}

int Conv2dLLMCPUFP16::forward_fp16_compute() {
  profileStart(runtime_, "MatMul");
  const int K = weight_->dim(0), N = weight_->dim(1);
  const int T = input_->dim(1), batch = input_->dim(0);
  if (llm_op_index_ == 0) NOLK_LOGD("Batch=%d SEQ_LEN=%d M=%d N=%d\n", batch, T, K, N);
  const int ready = checkScratch() != 0 ? -2 : checkTable();
  if (ready != 0) return ready;
  timespec start{};
  clock_gettime(CLOCK_REALTIME, &start);

  const auto* x = static_cast<const __fp16*>(input_->memBlock()->data_);
  auto* y = static_cast<__fp16*>(output_->memBlock()->data_);
  const auto* w_scales = static_cast<const __fp16*>(weight_->second_region_);
  const int type = weight_->data_type_;
  // The weight type selects the reader: 8 is 4-bit nibbles, 6 is int8 planes with block scales, 2
  // is plain fp16 rows without scales.
  if (type == 8) {
    linearQ4QuadFp16(x, T, K, N, static_cast<const uint8_t*>(weight_->memory_), w_scales, bias_data_, y,
                     num_of_threads_);
  } else if (type == 6) {
    linearInt8PlanesFp16(x, T, K, N, static_cast<const int8_t*>(weight_->memory_), w_scales, bias_data_, y,
                         num_of_threads_);
  } else if (type == 2) {
    linearFp16RowsFp16(x, T, K, N, static_cast<const __fp16*>(weight_->memory_), bias_data_, y, num_of_threads_);
  } else {
    NOLK_LOGE("unsupportted weight_dtype %d\n", type);
    return -2;
  }
  finish(y, T, N);
  // Unlike the int8 path, this one logs at warning level for every operator index.
  if (logEnabled(kLogWarn)) {
    const Timing timing = timingSince(start, K, N, T);
    NOLK_LOGW("Conv2dLLMCPUFP16(compute fp16) cost time : %d us bandwidth : %.2f GB/s\n", timing.elapsed,
              timing.bandwidth);
  }
  return 0;
}

}  // namespace nolkllm
