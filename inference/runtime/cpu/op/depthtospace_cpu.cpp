/*
 * Builds the DepthToSpace operator for float, uint8 and int8 data. The creator picks a leaf by
 * element type, the constructor reads the block edge, and resize sets the output shape from
 * outputShape. Each leaf's forward recomputes that same shape, checks that the output carries it,
 * then fills every output element from one input element through the mapping lambda. Because
 * resize and forward share outputShape, they cannot disagree on the output size.
 */
#include "inference/runtime/cpu/op/depthtospace_cpu.h"

#include <climits>
#include <cstdlib>

#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {
constexpr const char* kDepthtospaceFile = "inference/runtime/cpu/op/depthtospace_cpu";
constexpr const char* kDepthtospaceForwardFile = "cmake/../inference/runtime/cpu/op/depthtospace_cpu";
}  // namespace

Operator* DepthToSpaceCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                         std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                         Runtime* runtime) {
  return createClassicLeaf<lite::DepthToSpaceParam, DepthToSpaceCPUFP32, DepthToSpaceCPUUINT8, DepthToSpaceCPUINT8>(
      kDepthtospaceFile, "DepthToSpaceCPUCreator", inputs, outputs, weights, layer, runtime);
}

DepthToSpaceCPU::DepthToSpaceCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, const lite::DepthToSpaceParam& param, Runtime* runtime)
    : ClassicOperator("DepthToSpaceCPU", inputs, outputs, weights, runtime) {
  blockSize_ = param.block_size();
  NOLK_LOGD("DepthToSpaceCPU blockSize_: %d.", blockSize_);
  // A block below 1 would make outputShape divide by b * b = 0 and the forward's lambda take a
  // modulus by zero, so it invalidates the operator.
  if (valid_ && blockSize_ < 1) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "DepthToSpaceCPU: invalid parameters, block size %d.", kDepthtospaceFile,
             "DepthToSpaceCPU", blockSize_);
    valid_ = false;
  }
}

std::vector<int> DepthToSpaceCPU::outputShape(const std::vector<int>& in) const {
  // Widened to 64 bits so the products are checked against INT_MAX before narrowing; e.g. [1, 16,
  // 3, 5] with b = 2 gives [1, 4, 6, 10], while H = 1,500,000,000 with b = 2 would reach
  // 3,000,000,000 and is refused.
  const int64_t b = blockSize_;
  if (in[1] % (b * b) != 0 || in[2] * b > INT_MAX || in[3] * b > INT_MAX) return {};
  return {in[0], static_cast<int>(in[1] / (b * b)), static_cast<int>(in[2] * b), static_cast<int>(in[3] * b)};
}

int DepthToSpaceCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty()) {
    logWrite(kLogError, NOLK_TAG,
             NOLK_PREFIX
             "DepthToSpaceCPU resize: input [%d, %d, %d, %d] does not fit block_size "
             "%d.",
             kDepthtospaceFile, "resize", in[0], in[1], in[2], in[3], blockSize_);
    return -1;
  }
  return setOutputShape(top_, out);
}

template <typename T>
int DepthToSpaceCPU::depthToSpaceNCxHWx() {
  constexpr int x = BlockedLeafType<T>::kBlock;
  if (!blockedLayoutSupported<T>(data_format_, kDepthtospaceForwardFile, "depthToSpaceNCxHWx", "DepthToSpaceCPU"))
    return -2;
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty() || !outputHasShape(top_, out, kDepthtospaceForwardFile, "depthToSpaceNCxHWx", "DepthToSpaceCPU"))
    return -2;
  const int b = blockSize_;
  // The batch is used as its absolute value; C, H and W come from the input, and Co from the
  // derived shape.
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3], Co = out[1];
  const auto* src = static_cast<const T*>(blockData(bottom_, ncxhwxCount(N, C, H, W, x), sizeof(T), "forward"));
  auto* dst = static_cast<T*>(blockData(top_, ncxhwxCount(N, Co, H * b, W * b, x), sizeof(T), "forward"));
  // A null buffer from either blockData call fails the forward with -2 before any element is
  // touched.
  if (src == nullptr || dst == nullptr) return -2;
  gatherBlockedChannels(src, C, H, W, dst, N, Co, H * b, W * b, x, num_of_threads_,
                        [b, Co](int co, int oh, int ow, int& c, int& h, int& w) {
                          // Traces an output element back to its source: with b = 2 and Co = 4,
                          // output pixel (3, 4) has oh % b = 1 and ow % b = 0, so it reads input
                          // channel (1 * 2 + 0) * 4 + co = 4 + co at pixel (1, 2).
                          c = ((oh % b) * b + ow % b) * Co + co;
                          h = oh / b;
                          w = ow / b;
                        });
  return 0;
}

// The template body is defined only in this file, so each leaf's element type is instantiated
// here.
template int DepthToSpaceCPU::depthToSpaceNCxHWx<float>();
template int DepthToSpaceCPU::depthToSpaceNCxHWx<int8_t>();
template int DepthToSpaceCPU::depthToSpaceNCxHWx<uint8_t>();

}  // namespace nolkllm
