/*
 * Runs the fp32 linear operator: T input rows of K values times a K x N weight, plus bias, into T
 * rows of N. It picks a 4-bit kernel by weight layout, or a float kernel for float or half
 * weights, then applies an optional activation table. checkLimits states which shapes the 4-bit
 * kernels accept. forward checks scratch and table first and logs time and bandwidth for operator
 * index 0.
 */
#include <ctime>

#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"
#include "inference/runtime/cpu/llm_op/conv2d_llm_cpu.h"

namespace nolkllm {

namespace {

constexpr int kQ4Block = 32;

// Converts a timespec to whole microseconds: {2 s, 500000 ns} gives 2000500.
int64_t microseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

}  // namespace

Conv2dLLMCPUFP32::Conv2dLLMCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index)
    : Conv2dLLMCPU(inputs, outputs, weights, attrs, runtime, op_index) {
  // The bias is read once at construction with a float element size and passed to each kernel as
  // is.
  bias_data_ = static_cast<const float*>(biasData(sizeof(float)));
}

// The 4-bit kernels take whole 32-input blocks and whole channel groups (8 for layout 2, 4 for layout 0);
// the float kernels handle any K and N.
int Conv2dLLMCPUFP32::checkLimits(int K, int N) const {
  // Only weight type 8 (4-bit) has limits; every other type returns 0.
  if (weight_->data_type_ != 8) return 0;
  if (weight_->group_size_ != kQ4Block) {
    NOLK_LOGE_F("resize", "4-bit weights need a group size of 32, not %d.", weight_->group_size_);
    return -2;
  }
  if (K % kQ4Block != 0) {
    NOLK_LOGE_F("resize", "4-bit weights need M to be a multiple of 32, not %d.", K);
    return -2;
  }
  // Layout 0 needs N to be a multiple of 4 and any other layout a multiple of 8; e.g. N = 4100
  // passes for layout 0 and fails for layout 2.
  const int channel_group = weight_->layout_code_ == 0 ? 4 : 8;
  if (N % channel_group != 0) {
    NOLK_LOGE_F("resize", "4-bit weights of layout %d need N to be a multiple of %d, not %d.",
                weight_->layout_code_, channel_group, N);
    return -2;
  }
  if (weight_->second_region_ == nullptr) {
    NOLK_LOGE_F("resize", "4-bit weights without their scales.");
    return -2;
  }
  return 0;
}

int Conv2dLLMCPUFP32::forward() {
  profileStart(runtime_, "MatMul");
  const int K = weight_->dim(0), N = weight_->dim(1);
  // T, the input's dim 1, is the number of rows; dim 0 is only logged.
  const int T = input_->dim(1), d0 = input_->dim(0);
  if (llm_op_index_ == 0) NOLK_LOGD("Batch=%d SEQ_LEN=%d M=%d N=%d\n", d0, T, K, N);
  const int scratch = checkScratch();
  if (scratch != 0) return scratch;
  const int table = checkTable();
  if (table != 0) return table;

  timespec start{}, end{};
  clock_gettime(CLOCK_REALTIME, &start);
  const float* x = static_cast<const float*>(input_->memBlock()->data_);
  float* y = static_cast<float*>(output_->memBlock()->data_);
  const int weight_type = weight_->data_type_;
  // 4-bit weights carry half-precision scales in the second region; act_int8_ and act_scale_ are
  // passed to the kernel with them.
  if (weight_type == 8) {
    const auto* w = static_cast<const uint8_t*>(weight_->memory_);
    const auto* w_scales = static_cast<const __fp16*>(weight_->second_region_);
    if (weight_->layout_code_ == 2) {
      linearQ4Layout2RowsFp32(x, T, K, N, w, w_scales, bias_data_, act_int8_, act_scale_, y, num_of_threads_);
    } else if (weight_->layout_code_ == 0) {
      linearQ4Layout0RowsFp32(x, T, K, N, w, w_scales, bias_data_, act_int8_, act_scale_, y, num_of_threads_);
    } else {
      NOLK_LOGE("unsupportted tensor format %d\n", weight_->layout_code_);
      return -2;
    }
  } else if (weight_type == 1 || weight_type == 2) {
    NOLK_LOGE("weight_dtype %d\n", weight_type);
    if (weight_type == 1) {
      linearFloatFp32(x, T, K, N, static_cast<const float*>(weight_->memory_), bias_data_, y, num_of_threads_);
    } else {
      linearFloatFp32(x, T, K, N, static_cast<const __fp16*>(weight_->memory_), bias_data_, y, num_of_threads_);
    }
  } else {
    // Nothing would be computed: refuse instead of handing on the output's old contents.
    NOLK_LOGE("unsupportted weight_dtype %d\n", weight_type);
    return -2;
  }
  // When a table is set, the activation is applied in place to the T x N output after the product.
  if (table_ != nullptr) activationTableFp32(y, T, N, table_, num_of_threads_);
  freeScratch();
  profileStop(runtime_, "MatMul");

  clock_gettime(CLOCK_REALTIME, &end);
  // Bandwidth is computed only when it will be logged, from the elapsed wall-clock time of the
  // computation.
  if (llm_op_index_ == 0 && logEnabled(kLogDebug)) {
    const int elapsed = static_cast<int>(microseconds(end) - microseconds(start));
    const float gigabytes = static_cast<float>(static_cast<double>(static_cast<int64_t>(K) * N) * 0.625 / (1 << 30)) * static_cast<float>(T);
    const double bandwidth = static_cast<double>(gigabytes) * 1000000 / static_cast<unsigned>(elapsed);
    NOLK_LOGD("Conv2dLLMCPUFP32 cost time : %d us bandwidth : %.2f GB/s\n", elapsed, bandwidth);
  }
  return 0;
}

}  // namespace nolkllm
