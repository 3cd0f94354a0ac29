/*
 * Advances a stack of GRU layers by one time step on fp32 data. Each layer walks its 3H gate rows
 * in 4-row blocks, adding the input and recurrent products onto their biases. It then applies the
 * gate nonlinearities and blends the candidate into the layer's slice of h_state. The layer above
 * reads that slice as its input, and the next forward continues from it.
 */
#include "inference/runtime/cpu/arm/fp32/stackgru_cpu_fp32.h"

#include <cmath>
#include <cstring>

#include "inference/runtime/cpu/arm/fp32/recurrent_fp32.h"

namespace nolkllm {

namespace {

// acc[0..3] += the 4 rows of a packed row block times v over `blocks` column blocks, each a multiply
// then an add.
void addRowBlockProduct(float* acc, const float* w, const float* v, int64_t blocks) {
  for (int64_t k = 0; k < blocks; ++k) {
    for (int64_t c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) acc[r] += w[k * 16 + c * 4 + r] * v[4 * k + c];
    }
  }
}

}  // namespace

int StackGruCPUFP32::forward() {
  NOLK_LOGD("StackGruCPUFP32::forward");
  if (framework_id_ != 2) {
    NOLK_LOGE_F("forward", "StackGruCPUFP32: no stacked GRU for framework %d.", framework_id_);
    return -1;
  }
  const int64_t inputs = bottom_->dim(1);
  const int64_t hidden = hidden_size_;
  const int64_t in_blocks = inputs / 4;
  const int64_t hid_blocks = hidden / 4;
  const int64_t row_blocks = 3 * hid_blocks;
  const float* w = nullptr;
  const float* b = nullptr;
  if (!gateWeights(inputs, &w, &b, "forward")) return -1;
  const auto* src = static_cast<const float*>(blockData(bottom_, inputs, sizeof(float), "forward"));
  auto* dst = static_cast<float*>(blockData(top_, hidden, sizeof(float), "forward"));
  if (src == nullptr || dst == nullptr) return -1;

  NOLK_LOGD("stackGruForward pytorch");
  NOLK_LOGD("bottom_c4 : %d top_c4 = %d", static_cast<int>((inputs + 3) / 4), static_cast<int>(row_blocks));
  num_of_threads_ = 1;
  for (int64_t l = 0; l < num_layers_; ++l) {
    NOLK_LOGD("%d stack gru cell ", static_cast<int>(l));
    // Layer 0 reads the input, the later layers (whose input is H wide) the layer before.
    const int64_t layer_inputs = l == 0 ? inputs : hidden;
    // Layers above 0 read the state that the layer below has just updated in this forward.
    const float* x = l == 0 ? src : h_state + (l - 1) * hidden;
    // Every layer's weights take the same stride, sized from the layer-0 input count; inside it
    // the 3H-row input matrix comes first, then the recurrent one.
    const float* w_in = w + l * layerWeightFloats(inputs);
    const float* w_rec = w_in + 3 * hidden * layer_inputs;
    // Six biases per hidden unit and layer: 3H for the input products, then 3H for the recurrent
    // ones.
    const float* b_in = b + l * 6 * hidden;
    const float* b_rec = b_in + 3 * hidden;
    float* h = h_state + l * hidden;
    const int64_t blocks_in = l == 0 ? in_blocks : hid_blocks;
    for (int64_t block = 0; block < row_blocks; ++block) {
      float s[4], u[4];
      std::memcpy(s, b_in + 4 * block, sizeof(s));
      std::memcpy(u, b_rec + 4 * block, sizeof(u));
      addRowBlockProduct(s, w_in + block * 16 * blocks_in, x, blocks_in);
      // h is still the previous step's state here; it changes only after all row blocks are done.
      addRowBlockProduct(u, w_rec + block * 16 * hid_blocks, h, hid_blocks);
      float* gate = hidden_data + 4 * block;
      // The first two thirds of the rows keep the raw sum; the last third scales only the
      // recurrent part, its bias included, by the reset gate.
      if (block < 2 * hid_blocks) {
        for (int r = 0; r < 4; ++r) gate[r] = s[r] + u[r];
      } else {
        // The reset gate of the same hidden units, computed earlier in this walk, becomes sigmoid(r).
        float* reset = reset_gate + 4 * (block - 2 * hid_blocks);
        for (int r = 0; r < 4; ++r) {
          reset[r] = recurrentSigmoid(reset[r]);
          gate[r] = s[r] + reset[r] * u[r];
        }
      }
    }
    for (int64_t k = 0; k < hidden; ++k) {
      update_gate[k] = recurrentSigmoid(update_gate[k]);
      candidate_gate[k] = tanhf(candidate_gate[k]);
    }
    for (int64_t k = 0; k < hidden; ++k) {
      const float diff = h[k] - candidate_gate[k];
      const float scaled = update_gate[k] * diff;
      // h = n + z (h - n): with z = 0.25, old h = 1 and candidate 0, h becomes 0.25.
      h[k] = candidate_gate[k] + scaled;
    }
  }
  std::memcpy(dst, h_state + (num_layers_ - 1) * hidden, static_cast<size_t>(hidden) * sizeof(float));
  return 0;
}

}  // namespace nolkllm
