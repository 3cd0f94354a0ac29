/*
 * Runs a bidirectional LSTM in fp32 over time-major input. At each step the forward direction
 * reads step t and the backward direction reads step steps-1-t. Each direction splits its gate
 * products over hidden units among the threads, then applies the nonlinearities and the cell
 * update to its own half of the shared h and c state. Both directions share the one hidden_data
 * gate buffer, so they run one after the other within a step.
 */
#include "inference/runtime/cpu/arm/fp32/bilstm_cpu_fp32.h"

#include <algorithm>
#include <cstring>

#include "inference/runtime/cpu/arm/asm/lstm_gates_kernel.h"
#include "inference/runtime/cpu/arm/fp32/recurrent_fp32.h"

namespace nolkllm {

int BiLstmCPUFP32::forward() {
  NOLK_LOGD("BiLstmCPUFP32::forward");
  // A negative dim 0 is treated as zero steps.
  const int64_t steps = std::max(bottom_->dim(0), 0);
  const int64_t hidden = hidden_size_;
  const int64_t in_blocks = (input_size_ + 3) / 4;
  const int64_t hid_blocks = hidden / 4;
  const float* weights = nullptr;
  const float* biases = nullptr;
  if (!weightsFit(&weights, &biases)) return -1;
  const auto* src = static_cast<const float*>(blockData(bottom_, steps * 4 * in_blocks, sizeof(float), "forward"));
  auto* dst = static_cast<float*>(blockData(top_, steps * 2 * hidden, sizeof(float), "forward"));
  // With zero steps, null input or output pointers are accepted because nothing is read or
  // written. The states are still reset.
  if (steps > 0 && (src == nullptr || dst == nullptr)) return -1;

  // The state is rebuilt on every call. c_state and h_state hold 2 * hidden floats, forward half
  // first, and hidden_data holds the four gate slices.
  std::memset(c_state, 0, static_cast<size_t>(2 * hidden) * sizeof(float));
  std::memset(h_state, 0, static_cast<size_t>(2 * hidden) * sizeof(float));
  std::memset(hidden_data, 0, static_cast<size_t>(4 * hidden) * sizeof(float));

  // Each hidden unit owns 16 * in_blocks input-weight floats, and the recurrent weights follow the
  // whole input matrix. For example, hidden 8 and input size 6 give in_blocks 2 and 256 floats.
  const int64_t in_matrix = 16 * hidden * in_blocks;
  // These gate pointers view hidden_data as four consecutive slices of hidden floats each.
  const LstmGates gates{hidden_data, hidden_data + hidden, hidden_data + 2 * hidden, hidden_data + 3 * hidden};
  for (int64_t t = 0; t < steps; ++t) {
    for (int64_t d = 0; d < 2; ++d) {
      const float* x = src + (d == 0 ? t : steps - 1 - t) * 4 * in_blocks;
      const float* w_in = weights + d * directionWeightFloats();
      const float* w_rec = w_in + in_matrix;
      // Each direction has 4 * hidden bias floats, and its weights start directionWeightFloats()
      // floats after the previous direction's.
      const float* bias = biases + d * 4 * hidden;
      float* h = h_state + d * hidden;
      float* c = c_state + d * hidden;
      // The 4H gate rows form H row blocks, split among the threads.
      forEachItemRange(hidden, &num_of_threads_, [&](int64_t first, int64_t last) {
        lstmGatesGemvFp32(hidden_data + 4 * first, x, w_in + first * 16 * in_blocks, bias + 4 * first, h,
                          static_cast<uint64_t>(in_blocks), static_cast<uint64_t>(hid_blocks),
                          w_rec + first * 16 * hid_blocks, static_cast<uint64_t>(last - first));
      });
      lstmGateNonlinearities(gates, 0.0f, h, hidden, num_of_threads_);
      lstmCellUpdate(gates, c, h, hidden, 1);
    }
    // Forward h for step t goes to the first half of row t.
    std::memcpy(dst + t * 2 * hidden, h_state, static_cast<size_t>(hidden) * sizeof(float));
    // Backward h was computed from input step steps-1-t, so it goes to the second half of that
    // row. Both halves of each row then describe the same input step.
    std::memcpy(dst + (steps - 1 - t) * 2 * hidden + hidden, h_state + hidden, static_cast<size_t>(hidden) * sizeof(float));
  }
  return 0;
}

}  // namespace nolkllm
