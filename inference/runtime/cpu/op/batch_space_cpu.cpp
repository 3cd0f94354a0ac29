/*
 * Builds the SpaceToBatchND and BatchToSpaceND operators on one base. The base widens the byte
 * lists for border and block shape into ints and checks them. It then copies them into geometry_,
 * which each subclass's outputShape reads to compute the output in 64 bits. resize calls that
 * shape function and returns -1 when it yields no usable shape. BatchToSpaceND also keeps a fused
 * activation code and, when use_bias is set, requires the first weight tensor as its bias.
 */
#include "inference/runtime/cpu/op/batch_space_cpu.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "inference/runtime/cpu/arm/fp32/batch_space_cpu_fp32.h"

namespace nolkllm {

namespace {

constexpr const char* kBatchSpaceFile = "inference/runtime/cpu/op/batch_space_cpu";

// A null list gives an empty vector, which fails the size check in the constructor when it is the
// block shape.
std::vector<int> widen(const flatbuffers::Vector<uint8_t>* v) {
  std::vector<int> out;
  if (v != nullptr) out.assign(v->begin(), v->end());
  return out;
}

// An extent that fits an int and is at least 1.
bool usable(int64_t extent) { return extent >= 1 && extent <= INT_MAX; }

}  // namespace

Operator* SpaceToBatchNDCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                           std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                           Runtime* runtime) {
  return createClassicLeaf<lite::SpaceToBatchNDParam, SpaceToBatchNDCPUFP32, void, void>(
      kBatchSpaceFile, "SpaceToBatchNDCPUCreator", inputs, outputs, weights, layer, runtime);
}

Operator* BatchToSpaceNDCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                           std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                           Runtime* runtime) {
  return createClassicLeaf<lite::BatchToSpaceNDParam, BatchToSpaceNDCPUFP32, void, void>(
      kBatchSpaceFile, "BatchToSpaceNDCPUCreator", inputs, outputs, weights, layer, runtime);
}

BatchSpaceCPU::BatchSpaceCPU(const char* op_name, std::vector<FeatureMap*>& inputs,
                             std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                             const flatbuffers::Vector<uint8_t>* border,
                             const flatbuffers::Vector<uint8_t>* block, Runtime* runtime)
    : ClassicOperator(op_name, inputs, outputs, weights, runtime),
      border_(border != nullptr ? widen(border) : std::vector<int>{0, 0, 0, 0}),
      block_shape(widen(block)) {
  if (!valid_) return;
  // Both block entries at least 1 keep the divisions in outputShape away from zero.
  if (border_.size() < 4 || block_shape.size() < 2 || block_shape[0] < 1 || block_shape[1] < 1) {
    NOLK_LOGE_F("create", "%s: invalid parameters, %d border entries and block_shape of %d entries (each 1 or "
                "more).", op_name, static_cast<int>(border_.size()), static_cast<int>(block_shape.size()));
    valid_ = false;
    return;
  }
  geometry_ = {block_shape[1], block_shape[0], border_[0], border_[1], border_[2], border_[3]};
}

int BatchSpaceCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty()) {
    NOLK_LOGE_F("resize", "%s: input [%d, %d, %d, %d] gives no output for block %d x %d and border %d %d %d %d.",
                op_name_, in[0], in[1], in[2], in[3], geometry_.bh, geometry_.bw, geometry_.top, geometry_.right,
                geometry_.bottom, geometry_.left);
    // Returns -1 here, where other refusals in these files return -2.
    return -1;
  }
  return setOutputShape(top_, out);
}

SpaceToBatchNDCPU::SpaceToBatchNDCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::SpaceToBatchNDParam& param,
                                     Runtime* runtime)
    : BatchSpaceCPU("SpaceToBatchNDCPU", inputs, outputs, weights, param.padding(), param.block_shape(), runtime) {
  if (!valid_) return;
  NOLK_LOGD("SpaceToBatchNDCPU padding: %u %u %u %u.", border_[0], border_[1], border_[2], border_[3]);
  NOLK_LOGD("SpaceToBatchNDCPU block_shape: %u %u.", block_shape[0], block_shape[1]);
}

std::vector<int> SpaceToBatchNDCPU::outputShape(const std::vector<int>& in) const {
  const BatchSpaceGeometry& g = geometry_;
  // The batch is taken by magnitude and multiplied by the block area.
  const int64_t n = std::llabs(static_cast<int64_t>(in[0])) * g.bh * g.bw;
  // Example: input [1, 3, 6, 6], bh = bw = 2 and no border give [4, 3, 3, 3]. With H 7 the
  // division truncates, so 7/2 still gives 3.
  const int64_t h = (static_cast<int64_t>(in[2]) + g.top + g.bottom) / g.bh;
  const int64_t w = (static_cast<int64_t>(in[3]) + g.left + g.right) / g.bw;
  if (!usable(n) || !usable(h) || !usable(w) || in[1] < 1) return {};
  return {static_cast<int>(n), in[1], static_cast<int>(h), static_cast<int>(w)};
}

BatchToSpaceNDCPU::BatchToSpaceNDCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                     std::vector<Tensor*>& weights, const lite::BatchToSpaceNDParam& param,
                                     Runtime* runtime)
    : BatchSpaceCPU("BatchToSpaceNDCPU", inputs, outputs, weights, param.crops(), param.block_shape(), runtime) {
  // Codes outside 1 to 12 become 0.
  activation_ = param.activation() >= 1 && param.activation() <= 12 ? param.activation() : 0;
  has_bias_ = param.use_bias();
  if (!valid_) return;
  NOLK_LOGD("BatchToSpaceNDCPU crops: %u %u %u %u.", border_[0], border_[1], border_[2], border_[3]);
  NOLK_LOGD("BatchToSpaceNDCPU block_shape: %u %u %u %u.", block_shape[0], block_shape[1],
            block_shape.size() > 2 ? block_shape[2] : 0, block_shape.size() > 3 ? block_shape[3] : 0);
  // With use_bias set and no first weight, the operator is refused instead of running without a
  // bias.
  if (has_bias_) {
    if (weights.empty() || weights[0] == nullptr) {
      NOLK_LOGE_F("create", "BatchToSpaceNDCPU: use_bias is set but the layer has no bias tensor.");
      valid_ = false;
      return;
    }
    bias_ = weights[0];
  }
}

std::vector<int> BatchToSpaceNDCPU::outputShape(const std::vector<int>& in) const {
  const BatchSpaceGeometry& g = geometry_;
  // Integer division. Example: input [4, 3, 3, 3] with bh = bw = 2 and no crops gives [1, 3, 6,
  // 6]. Top and bottom crops of 1 each give H 4. A batch of 3 gives n 0, so resize fails.
  const int64_t n = std::llabs(static_cast<int64_t>(in[0])) / g.bw / g.bh;
  const int64_t h = static_cast<int64_t>(in[2]) * g.bh - g.top - g.bottom;
  const int64_t w = static_cast<int64_t>(in[3]) * g.bw - g.left - g.right;
  if (!usable(n) || !usable(h) || !usable(w) || in[1] < 1) return {};
  return {static_cast<int>(n), in[1], static_cast<int>(h), static_cast<int>(w)};
}

}  // namespace nolkllm
