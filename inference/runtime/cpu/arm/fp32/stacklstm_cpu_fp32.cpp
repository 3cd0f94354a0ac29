#include "inference/runtime/cpu/arm/fp32/stacklstm_cpu_fp32.h"

#include <cstdlib>
#include <cstring>

#include "inference/runtime/cpu/arm/asm/lstm_gates_kernel.h"
#include "inference/runtime/cpu/arm/fp32/recurrent_fp32.h"

namespace nolkllm {

namespace {

// Row block b of the pytorch cell, 4 lanes: bias + input matrix * x + recurrent matrix * h over
// `blocks` column blocks, the two products taken column by column, each a multiply then an add.
void pytorchGateBlock(float* out, const float* x, const float* h, const float* w_in, const float* w_rec,
                      const float* bias, int64_t blocks) {
  float acc[4] = {bias[0], bias[1], bias[2], bias[3]};
  for (int64_t k = 0; k < blocks; ++k) {
    for (int64_t c = 0; c < 4; ++c) {
      const float* wi = w_in + k * 16 + c * 4;
      const float* wr = w_rec + k * 16 + c * 4;
      for (int r = 0; r < 4; ++r) acc[r] += wi[r] * x[4 * k + c];
      for (int r = 0; r < 4; ++r) acc[r] += wr[r] * h[4 * k + c];
    }
  }
  std::memcpy(out, acc, sizeof(acc));
}

}  // namespace

void StackLstmCPUFP32::finishLayer(float forget_bias, float* h, float* c) {
  const LstmGates gates{input_gate, forget_gate, cell_gate, output_gate};
  lstmGateNonlinearities(gates, forget_bias, h, hidden_size_, num_of_threads_);
  lstmCellUpdate(gates, c, h, hidden_size_, num_of_threads_);
}

void StackLstmCPUFP32::pytorchLayer(const float* x, const float* w, const float* b, float* h, float* c) {
  const int64_t hidden = hidden_size_;
  const int64_t blocks = hidden / 4;
  const float* w_rec = w + 4 * hidden * hidden;
  // H row blocks of the gate rows i, f, g, o, written in row order over the gate views.
  forEachItemRange(hidden, &num_of_threads_, [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      pytorchGateBlock(hidden_data + 4 * block, x, h, w + block * 16 * blocks, w_rec + block * 16 * blocks,
                       b + 4 * block, blocks);
    }
  });
  finishLayer(0.0f, h, c);
}

void StackLstmCPUFP32::tensorflowLayer(const float* x, int64_t in_blocks, const float* w, const float* b, float* h,
                                       float* c) {
  const int64_t hidden = hidden_size_;
  const int64_t hid_blocks = hidden / 4;
  const int64_t row_floats = 16 * (in_blocks + hid_blocks);
  float* const row_gates[4] = {input_gate, cell_gate, forget_gate, output_gate};  // the rows' gate order
  // Item q: hidden units 4q..4q+3 of all four gates, gate t from row block q + t*H/4.
  forEachItemRange(hid_blocks, &num_of_threads_, [&](int64_t first, int64_t last) {
    for (int64_t q = first; q < last; ++q) {
      for (int64_t t = 0; t < 4; ++t) {
        const float* rows = w + (q + t * hid_blocks) * row_floats;
        lstmGatesGemvFp32(row_gates[t] + 4 * q, x, rows, b + t * hidden + 4 * q, h, static_cast<uint64_t>(in_blocks),
                          static_cast<uint64_t>(hid_blocks), rows + 16 * in_blocks, 1);
      }
    }
  });
  finishLayer(forget_bias_, h, c);
}

void StackLstmCPUFP32::tensorflowNCHWLayer(const float* x, int64_t inputs, const float* w, const float* b, float* h,
                                           float* c) {
  const int64_t hidden = hidden_size_;
  const int64_t width = inputs + hidden;
  float* const row_gates[4] = {input_gate, cell_gate, forget_gate, output_gate};
  forEachItemRange(hidden, &num_of_threads_, [&](int64_t first, int64_t last) {
    for (int64_t u = first; u < last; ++u) {
      for (int64_t t = 0; t < 4; ++t) {
        const float* row = w + (t * hidden + u) * width;
        float acc = b[t * hidden + u];
        for (int64_t j = 0; j < inputs; ++j) acc += x[j] * row[j];
        for (int64_t j = inputs; j < width; ++j) acc += h[j - inputs] * row[j];
        row_gates[t][u] = acc;
      }
    }
  });
  finishLayer(forget_bias_, h, c);
}

int StackLstmCPUFP32::forward() {
  NOLK_LOGD("StackLstmCPUFP32::forward");
  const Variant kind = variant();
  if (kind == Variant::kNone) {
    NOLK_LOGE_F("forward", "StackLstmCPUFP32: no stacked LSTM for framework %d with data format %d.", framework_id_,
                data_format_);
    return -1;
  }
  const int64_t inputs = bottom_->dim(1);
  const int64_t hidden = hidden_size_;
  const int64_t in_blocks = (inputs + 3) / 4;
  const int64_t rows = kind == Variant::kTensorflow ? std::abs(top_->dim(0)) : 1;
  if (rows < 1 || rows > state_rows_) {
    NOLK_LOGE_F("forward", "StackLstmCPUFP32: %lld rows, the states hold %d.", static_cast<long long>(rows),
                state_rows_);
    return -1;
  }
  const float* w = nullptr;
  const float* b = nullptr;
  int64_t layer_floats = 0;
  if (!gateWeights(static_cast<int>(inputs), &w, &b, &layer_floats, "forward")) return -1;
  // Values of an input row the variant reads: the pytorch cell reads H.
  const int64_t row_values = kind == Variant::kTensorflow ? 4 * in_blocks : kind == Variant::kPytorch ? hidden : inputs;
  const auto* src = static_cast<const float*>(blockData(bottom_, rows * row_values, sizeof(float), "forward"));
  auto* dst = static_cast<float*>(blockData(top_, rows * hidden, sizeof(float), "forward"));
  if (src == nullptr || dst == nullptr) return -1;

  // The tensorflow variant keeps layer l's states at l*N*H (N the rows the states hold), row r at r*H;
  // the one-row variants at l*H.
  const int64_t layer_states = (kind == Variant::kTensorflow ? state_rows_ : 1) * hidden;
  if (kind == Variant::kPytorch) {
    NOLK_LOGD("stackLstmForward pytorch");
    NOLK_LOGD("bottom_c4 : %d top_c4 = %d", static_cast<int>(hidden / 4), static_cast<int>(hidden));
  } else {
    NOLK_LOGD(kind == Variant::kTensorflow ? "stackLstmForward tensorflow" : "stackLstmForward tensorflow NCHW");
    NOLK_LOGD("bottom_c4 : %d top_c4 = %d", static_cast<int>(in_blocks), static_cast<int>(hidden / 4));
  }
  for (int64_t l = 0; l < num_layers_; ++l) {
    NOLK_LOGD("%d stack lstm cell ", static_cast<int>(l));
    const float* lw = w + l * layer_floats;
    const float* lb = b + l * 4 * hidden;
    for (int64_t r = 0; r < rows; ++r) {
      // Layer 0 reads the input row, the later layers the same row of the layer before.
      const float* x = l == 0 ? src + r * row_values : h_state + (l - 1) * layer_states + r * hidden;
      float* h = h_state + l * layer_states + r * hidden;
      float* c = c_state + l * layer_states + r * hidden;
      if (kind == Variant::kPytorch) {
        pytorchLayer(x, lw, lb, h, c);
      } else if (kind == Variant::kTensorflow) {
        tensorflowLayer(x, in_blocks, lw, lb, h, c);
      } else {
        tensorflowNCHWLayer(x, inputs, lw, lb, h, c);
      }
    }
  }
  std::memcpy(dst, h_state + (num_layers_ - 1) * layer_states, static_cast<size_t>(rows * hidden) * sizeof(float));
  return 0;
}

}  // namespace nolkllm
