#include "inference/runtime/cpu/arm/fp32/bilstm_cpu_fp32.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/runtime/cpu/arm/asm/lstm_gates_kernel.h"

namespace nolkllm {

float recurrentSigmoid(float v) {
  const float e = expf(-v);
  return static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
}

int BiLstmCPUFP32::forward() {
  NOLK_LOGD("BiLstmCPUFP32::forward");
  const int64_t steps = std::max(bottom_->dim(0), 0);
  const int64_t hidden = hidden_size_;
  const int64_t in_blocks = (input_size_ + 3) / 4;
  const int64_t hid_blocks = hidden / 4;
  const float* weights = nullptr;
  const float* biases = nullptr;
  if (!weightsFit(&weights, &biases)) return -1;
  const auto* src = static_cast<const float*>(blockData(bottom_, steps * 4 * in_blocks, sizeof(float), "forward"));
  auto* dst = static_cast<float*>(blockData(top_, steps * 2 * hidden, sizeof(float), "forward"));
  if (steps > 0 && (src == nullptr || dst == nullptr)) return -1;

  std::memset(c_state, 0, static_cast<size_t>(2 * hidden) * sizeof(float));
  std::memset(h_state, 0, static_cast<size_t>(2 * hidden) * sizeof(float));
  std::memset(hidden_data, 0, static_cast<size_t>(4 * hidden) * sizeof(float));

  // The 4H gate rows form H row blocks, split among the threads; the thread count never exceeds H.
  const int items = static_cast<int>(std::min<int64_t>(hidden, std::max(num_of_threads_, 1)));
  num_of_threads_ = items;
  const int64_t per_item = (hidden + items - 1) / items;
  const int64_t in_matrix = 16 * hidden * in_blocks;
  for (int64_t t = 0; t < steps; ++t) {
    for (int64_t d = 0; d < 2; ++d) {
      const float* x = src + (d == 0 ? t : steps - 1 - t) * 4 * in_blocks;
      const float* w_in = weights + d * directionWeightFloats();
      const float* w_rec = w_in + in_matrix;
      const float* bias = biases + d * 4 * hidden;
      float* h = h_state + d * hidden;
      float* c = c_state + d * hidden;
#pragma omp parallel for num_threads(items) schedule(static)
      for (int j = 0; j < items; ++j) {
        const int64_t first = j * per_item;
        const int64_t last = std::min(first + per_item, hidden);
        if (first >= last) continue;
        lstmGatesGemvFp32(hidden_data + 4 * first, x, w_in + first * 16 * in_blocks, bias + 4 * first, h,
                          static_cast<uint64_t>(in_blocks), static_cast<uint64_t>(hid_blocks),
                          w_rec + first * 16 * hid_blocks, static_cast<uint64_t>(last - first));
      }
      float* gi = hidden_data;
      float* gf = hidden_data + hidden;
      float* gg = hidden_data + 2 * hidden;
      const float* go = hidden_data + 3 * hidden;
#pragma omp parallel for num_threads(items) schedule(static)
      for (int64_t group = 0; group < hid_blocks; ++group) {
        for (int64_t k = 4 * group; k < 4 * group + 4; ++k) {
          gi[k] = recurrentSigmoid(gi[k]);
          gf[k] = recurrentSigmoid(gf[k]);
          gg[k] = tanhf(gg[k]);
          h[k] = recurrentSigmoid(go[k]);
        }
      }
      for (int64_t k = 0; k < hidden; ++k) {
        const float kept = gf[k] * c[k];
        const float added = gi[k] * gg[k];
        c[k] = kept + added;
        h[k] = tanhf(c[k]) * h[k];
      }
    }
    std::memcpy(dst + t * 2 * hidden, h_state, static_cast<size_t>(hidden) * sizeof(float));
    std::memcpy(dst + (steps - 1 - t) * 2 * hidden + hidden, h_state + hidden, static_cast<size_t>(hidden) * sizeof(float));
  }
  return 0;
}

}  // namespace nolkllm
