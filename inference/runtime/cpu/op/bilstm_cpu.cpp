#include "inference/runtime/cpu/op/bilstm_cpu.h"

#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/bilstm_cpu_fp32.h"
#include "inference/runtime/cpu/op/recurrent_state.h"

namespace nolkllm {

namespace {
constexpr const char* kBilstmFile = "inference/runtime/cpu/op/bilstm_cpu";
// The set-up messages name the leaf the buffers serve.
constexpr const char* kBilstmLeafFile = "inference/runtime/cpu/arm/fp32/bilstm_cpu_fp32";
}  // namespace

Operator* BiLstmCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::BiLstmParam, BiLstmCPUFP32, void, void>(kBilstmFile, "BiLstmCPUCreator", inputs,
                                                                         outputs, weights, layer, runtime);
}

BiLstmCPU::BiLstmCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, const lite::BiLstmParam& param, Runtime* runtime)
    : ClassicOperator("BiLstmCPU", inputs, outputs, weights, runtime),
      hidden_size_(param.param_5()),
      second_size_(param.param_6()),
      num_directions_(param.param_7()),
      input_size_(param.param_8()) {
  if (!valid_) return;
  // Unusable sizes are refused by resize; their buffers stay small meanwhile.
  const int64_t h = sizesUsable() ? hidden_size_ : 0;
  const int64_t d = sizesUsable() ? num_directions_ : 0;
  c_state = zeroedStateFloats(h * d);
  h_state = zeroedStateFloats(h * d);
  hidden_data = zeroedStateFloats(4 * h);
  if (c_state == nullptr) NOLK_LOGD("c_state is nullptr");
  if (h_state == nullptr) NOLK_LOGD("h_state is nullptr");
  if (hidden_data == nullptr) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "hidden_data is nullptr", kBilstmLeafFile, "BiLstmCPUFP32");
  }
  if (c_state == nullptr || h_state == nullptr || hidden_data == nullptr) valid_ = false;
}

BiLstmCPU::~BiLstmCPU() {
  free(c_state);
  free(h_state);
  free(hidden_data);
}

int64_t BiLstmCPU::directionWeightFloats() const {
  const int64_t h = hidden_size_;
  return 16 * h * ((input_size_ + 3) / 4) + 4 * h * h;
}

bool BiLstmCPU::weightsFit(const float** w, const float** b) const {
  // Each tensor packs both directions: for H 8 and I 10 that is 1280 weight floats and 2 * 4 * 8 =
  // 64 bias floats.
  const int64_t need_w = 2 * directionWeightFloats();
  const int64_t need_b = 2 * 4 * static_cast<int64_t>(hidden_size_);
  // weightData also refuses weights of another element type, whose elements are not floats.
  if (weights_.size() < 2 || weights_[0] == nullptr || weights_[1] == nullptr ||
      (*w = weightData(weights_[0], need_w, "resize")) == nullptr ||
      (*b = weightData(weights_[1], need_b, "resize")) == nullptr) {
    NOLK_LOGE_F("BiLstmCPU", "weights of %lld and biases of %lld floats needed for H %d, I %d.",
                static_cast<long long>(need_w), static_cast<long long>(need_b), hidden_size_, input_size_);
    return false;
  }
  return true;
}

bool BiLstmCPU::sizesUsable() const {
  return hidden_size_ > 0 && hidden_size_ % 4 == 0 && hidden_size_ <= (1 << 16) && num_directions_ == 2 &&
         input_size_ > 0 && input_size_ <= (1 << 20);
}

int BiLstmCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  if (!sizesUsable()) {
    NOLK_LOGE_F("resize", "hidden size %d (a positive multiple of 4), directions %d (2) or input width %d unusable.",
                hidden_size_, num_directions_, input_size_);
    return -1;
  }
  if (in[1] != input_size_ || in[2] != 1 || in[3] != 1) {
    NOLK_LOGE_F("resize", "input [%d, %d, %d, %d] is not a sequence of rows of %d values.", in[0], in[1], in[2],
                in[3], input_size_);
    return -1;
  }
  const float* w = nullptr;
  const float* b = nullptr;
  if (!weightsFit(&w, &b)) return -1;
  const int result = setOutputShape(top_, {in[0], 2 * hidden_size_, in[2], in[3]});
  // Positive results of setOutputShape are reported as 0; only negative codes pass through.
  return result < 0 ? result : 0;
}

}  // namespace nolkllm
