/*
 * Sets up a stacked GRU operator. The constructor sizes and zeroes the per-layer hidden state and
 * a gate scratch buffer. For pytorch models (framework_id_ 2) it also points the z, r and n views
 * into that scratch. resize checks the input and weight sizes, then sets the output shape, and the
 * destructor frees both buffers.
 */
#include "inference/runtime/cpu/op/stackgru_cpu.h"

#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/stackgru_cpu_fp32.h"
#include "inference/runtime/cpu/op/recurrent_state.h"

namespace nolkllm {

namespace {
constexpr const char* kStackgruFile = "inference/runtime/cpu/op/stackgru_cpu";
// The set-up messages name the leaf the buffers serve.
constexpr const char* kStackgruLeafFile = "inference/runtime/cpu/arm/fp32/stackgru_cpu_fp32";
}  // namespace

Operator* StackGruCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::StackGruParam, StackGruCPUFP32, void, void>(kStackgruFile, "StackGruCPUCreator",
                                                                             inputs, outputs, weights, layer, runtime);
}

StackGruCPU::StackGruCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                         std::vector<Tensor*>& weights, const lite::StackGruParam& param, Runtime* runtime)
    : ClassicOperator("StackGruCPU", inputs, outputs, weights, runtime),
      hidden_size_(param.hidden_size()),
      num_layers_(param.num_layers()),
      third_size_(param.param_6()) {
  if (!valid_) return;
  valid_ = false;
  // rows is the absolute batch at construction; the state is sized for it only once.
  const int rows = std::abs(bottom_->dim(0));
  if (!stackedSizesValid("StackGruCPU", hidden_size_, num_layers_, rows)) return;
  // One float per row, hidden unit and layer, counted in bytes. Rows 2, H 64 and L 3 give 1536
  // bytes, or 384 floats.
  const int64_t bytes = static_cast<int64_t>(rows) * hidden_size_ * num_layers_ * 4;
  NOLK_LOGD("h_state nbytes : %d", static_cast<int>(bytes));
  // A failed buffer ends the set-up; the later one is not attempted.
  const char* failed = nullptr;
  if ((h_state = zeroedStateFloats(bytes / 4)) == nullptr) {
    failed = "h_state is nullptr";
  } else if ((hidden_data = zeroedStateFloats(3 * static_cast<int64_t>(rows) * hidden_size_)) == nullptr) {
    failed = "hidden_data is nullptr";
  }
  if (failed != nullptr) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s", kStackgruLeafFile, "StackGruCPUFP32", failed);
    return;
  }
  // The gate rows of the weights and biases: z, r, n.
  if (framework_id_ == 2) {
    update_gate = hidden_data;
    reset_gate = hidden_data + hidden_size_;
    candidate_gate = hidden_data + 2 * hidden_size_;
  }
  valid_ = true;
}

StackGruCPU::~StackGruCPU() {
  free(h_state);
  free(hidden_data);
}

int64_t StackGruCPU::layerWeightFloats(int64_t inputs) const {
  // There are 3H gate rows, each spanning the input and the hidden state. H 64 with 32 inputs
  // gives 3 * 64 * 96 = 18432 floats.
  return 3 * static_cast<int64_t>(hidden_size_) * (inputs + hidden_size_);
}

bool StackGruCPU::gateWeights(int64_t inputs, const float** w, const float** b, const char* func) const {
  // Both tensors must exist. Then weightData is asked for L layers of weights and 6H bias floats
  // per layer, twice the 3H gate rows, and any null result gives false.
  if (weights_.size() < 2 || weights_[0] == nullptr || weights_[1] == nullptr) {
    NOLK_LOGE_F(func, "StackGruCPU needs 2 weight tensors, got %d.", static_cast<int>(weights_.size()));
    return false;
  }
  *w = weightData(weights_[0], layerWeightFloats(inputs) * num_layers_, func);
  *b = weightData(weights_[1], 6 * static_cast<int64_t>(hidden_size_) * num_layers_, func);
  return *w != nullptr && *b != nullptr;
}

int StackGruCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  if (framework_id_ == 2) {
    if (!stackedInputFits("StackGruCPU", in, 1, hidden_size_, num_layers_)) return -1;
    // The packed input matrix is addressed as 3H rows of I values.
    if (in[1] % 4 != 0) {
      NOLK_LOGE_F("resize", "StackGruCPU: an input of %d values is not a multiple of 4.", in[1]);
      return -1;
    }
    const float* w = nullptr;
    const float* b = nullptr;
    // This only checks that the weights hold enough floats; the pointers are not used here.
    if (!gateWeights(in[1], &w, &b, "resize")) return -1;
  }
  const int result = setOutputShape(top_, {in[0], hidden_size_, in[2], in[3]});
  // Positive setOutputShape results are reported as success.
  return result < 0 ? result : 0;
}

}  // namespace nolkllm
