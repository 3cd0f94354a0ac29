/*
 * Sets up a stacked LSTM operator. The constructor sizes and zeroes the cell and hidden states and
 * a 4H gate scratch, and points the gate views into it in the framework's order. variant picks the
 * weight layout from framework_id_ and data_format_. resize uses it to check the input rows, input
 * width and weight sizes before setting the output shape, and the destructor frees the three
 * buffers.
 */
#include "inference/runtime/cpu/op/stacklstm_cpu.h"

#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/stacklstm_cpu_fp32.h"
#include "inference/runtime/cpu/op/recurrent_state.h"

namespace nolkllm {

namespace {
constexpr const char* kStacklstmFile = "inference/runtime/cpu/op/stacklstm_cpu";
// The set-up messages name the leaf the buffers serve.
constexpr const char* kStacklstmLeafFile = "inference/runtime/cpu/arm/fp32/stacklstm_cpu_fp32";
}  // namespace

Operator* StackLstmCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::StackLstmParam, StackLstmCPUFP32, void, void>(
      kStacklstmFile, "StackLstmCPUCreator", inputs, outputs, weights, layer, runtime);
}

StackLstmCPU::StackLstmCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, const lite::StackLstmParam& param, Runtime* runtime)
    : ClassicOperator("StackLstmCPU", inputs, outputs, weights, runtime),
      hidden_size_(param.hidden_size()),
      num_layers_(param.num_layers()),
      forget_bias_(param.param_6()) {
  if (!valid_) return;
  valid_ = false;
  // state_rows_ fixes the state size at construction; resize later limits tensorflow inputs to
  // this many rows.
  state_rows_ = std::abs(bottom_->dim(0));
  if (!stackedSizesValid("StackLstmCPU", hidden_size_, num_layers_, state_rows_)) return;
  // c_state and h_state each hold rows * H * L floats. Rows 1, H 128 and L 2 give 1024 bytes, or
  // 256 floats.
  const int64_t bytes = static_cast<int64_t>(state_rows_) * 4 * hidden_size_ * num_layers_;
  NOLK_LOGD("c_state nbytes : %d", static_cast<int>(bytes));
  // A failed buffer ends the set-up; the later ones are not attempted.
  const char* failed = nullptr;
  if ((c_state = zeroedStateFloats(bytes / 4)) == nullptr) {
    failed = "c_state is nullptr";
  } else if ((h_state = zeroedStateFloats(bytes / 4)) == nullptr) {
    failed = "h_state is nullptr";
  } else if ((hidden_data = zeroedStateFloats(4 * static_cast<int64_t>(hidden_size_))) == nullptr) {
    failed = "hidden_data is nullptr";
  }
  if (failed != nullptr) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s", kStacklstmLeafFile, "StackLstmCPUFP32", failed);
    return;
  }
  // The gate rows of the weights and biases follow the framework's gate order.
  const int h = hidden_size_;
  // Pytorch order is i, f, g, o, while framework 0 puts the cell gate second and the forget gate
  // third. Other frameworks leave all four views null.
  if (framework_id_ == 2) {
    input_gate = hidden_data;
    forget_gate = hidden_data + h;
    cell_gate = hidden_data + 2 * h;
    output_gate = hidden_data + 3 * h;
  } else if (framework_id_ == 0) {
    input_gate = hidden_data;
    cell_gate = hidden_data + h;
    forget_gate = hidden_data + 2 * h;
    output_gate = hidden_data + 3 * h;
  }
  valid_ = true;
}

StackLstmCPU::~StackLstmCPU() {
  free(c_state);
  free(h_state);
  free(hidden_data);
}

// Only these three framework and layout pairs are computed; any other gives kNone, and resize
// skips its checks.
StackLstmCPU::Variant StackLstmCPU::variant() const {
  if (framework_id_ == 2) return Variant::kPytorch;
  if (framework_id_ == 0 && data_format_ == 1) return Variant::kTensorflow;
  if (framework_id_ == 0 && data_format_ == 0) return Variant::kTensorflowNCHW;
  return Variant::kNone;
}

int64_t StackLstmCPU::layerWeightFloats(int inputs, const char* func) const {
  const int64_t h = hidden_size_;
  // Pytorch has 4H rows over input and hidden state, with the input H wide (resize requires it),
  // so 4H * 2H = 8H².
  if (variant() == Variant::kPytorch) return 8 * h * h;
  // Reads weights_[0], which gateWeights checks for null before it calls here.
  const int width = weights_[0]->dim(1);  // the row width of the tensorflow layouts
  // Blocked rows count 4-wide column blocks. 10 inputs and H 16 need ceil(10/4) + 16/4 = 7 blocks,
  // so widths 25 to 28 fit and give 16 * 16 * 7 = 1792 floats.
  if (variant() == Variant::kTensorflow) {
    // The first ceil(I/4) column blocks multiply the input, the next H/4 the hidden state.
    if ((width + 3) / 4 == (inputs + 3) / 4 + h / 4) return 16 * h * ((width + 3) / 4);
  } else if (width == inputs + h) {
    // NCHW rows must be exactly I + H wide. 10 inputs and H 16 need width 26, giving 64 * 26 =
    // 1664 floats.
    return 4 * h * width;
  }
  NOLK_LOGE_F(func, "StackLstmCPU: weight rows of %d values do not fit an input of %d and %lld hidden values.", width,
              inputs, static_cast<long long>(h));
  return -1;
}

bool StackLstmCPU::gateWeights(int inputs, const float** w, const float** b, int64_t* layer_floats,
                               const char* func) const {
  if (weights_.size() < 2 || weights_[0] == nullptr || weights_[1] == nullptr) {
    NOLK_LOGE_F(func, "StackLstmCPU needs 2 weight tensors, got %d.", static_cast<int>(weights_.size()));
    return false;
  }
  *layer_floats = layerWeightFloats(inputs, func);
  // A row width that fits no layout stops before any weight data is read.
  if (*layer_floats < 0) return false;
  *w = weightData(weights_[0], *layer_floats * num_layers_, func);
  *b = weightData(weights_[1], 4 * static_cast<int64_t>(hidden_size_) * num_layers_, func);
  return *w != nullptr && *b != nullptr;
}

int StackLstmCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  if (variant() != Variant::kNone) {
    // One row for the pytorch and NCHW variants; the tensorflow one keeps a state per row.
    const int max_rows = variant() == Variant::kTensorflow ? state_rows_ : 1;
    if (!stackedInputFits("StackLstmCPU", in, max_rows, hidden_size_, num_layers_)) return -1;
    if (variant() == Variant::kPytorch && in[1] != hidden_size_) {
      NOLK_LOGE_F("resize", "StackLstmCPU: the pytorch cell reads %d input values, the input has %d.", hidden_size_,
                  in[1]);
      return -1;
    }
    const float* w = nullptr;
    const float* b = nullptr;
    int64_t layer_floats = 0;
    // This checks sizes only; the weight pointers and layer stride are discarded.
    if (!gateWeights(in[1], &w, &b, &layer_floats, "resize")) return -1;
  }
  const int result = setOutputShape(top_, {in[0], hidden_size_, in[2], in[3]});
  // Positive setOutputShape results count as success.
  return result < 0 ? result : 0;
}

}  // namespace nolkllm
