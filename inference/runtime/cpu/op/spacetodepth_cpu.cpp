/*
 * Builds, sizes and runs the blocked-layout path of SpaceToDepth. The constructor reads the block
 * size b and refuses one below 1, and outputShape turns [N, C, H, W] into [N, C * b * b, H / b, W
 * / b]. spaceToDepthNCxHWx re-derives that shape at forward, checks the output still has it, then
 * gathers each output element from its input position. Errors at create and resize are logged
 * under one path, forward errors under the other.
 */
#include "inference/runtime/cpu/op/spacetodepth_cpu.h"

#include <climits>
#include <cstdlib>

#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {
constexpr const char* kSpacetodepthFile = "inference/runtime/cpu/op/spacetodepth_cpu";
// The path that the forward's error messages carry.
constexpr const char* kSpacetodepthForwardFile = "cmake/../inference/runtime/cpu/op/spacetodepth_cpu";
}  // namespace

Operator* SpaceToDepthCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                         std::vector<Tensor*>& weights, const lite::LiteLayer* layer,
                                         Runtime* runtime) {
  return createClassicLeaf<lite::SpaceToDepthParam, SpaceToDepthCPUFP32, SpaceToDepthCPUUINT8, SpaceToDepthCPUINT8>(
      kSpacetodepthFile, "SpaceToDepthCPUCreator", inputs, outputs, weights, layer, runtime);
}

SpaceToDepthCPU::SpaceToDepthCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, const lite::SpaceToDepthParam& param, Runtime* runtime)
    : ClassicOperator("SpaceToDepthCPU", inputs, outputs, weights, runtime) {
  blockSize_ = param.block_size();
  NOLK_LOGD("SpaceToDepthCPU blockSize_: %d.", blockSize_);
  // A block size of 0 would make the modulo in outputShape divide by zero.
  if (valid_ && blockSize_ < 1) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "SpaceToDepthCPU: invalid parameters, block size %d.", kSpacetodepthFile,
             "SpaceToDepthCPU", blockSize_);
    valid_ = false;
  }
}

std::vector<int> SpaceToDepthCPU::outputShape(const std::vector<int>& in) const {
  const int64_t b = blockSize_;
  // b is held in 64 bits so C * b * b is compared with INT_MAX without wrapping. Input [1, 3, 4,
  // 6] with b = 2 gives [1, 12, 2, 3]; with b = 4, 6 % 4 is not 0 and the shape is refused.
  if (in[2] % b != 0 || in[3] % b != 0 || in[1] * b * b > INT_MAX) return {};
  return {in[0], static_cast<int>(in[1] * b * b), static_cast<int>(in[2] / b), static_cast<int>(in[3] / b)};
}

int SpaceToDepthCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty()) {
    logWrite(kLogError, NOLK_TAG,
             NOLK_PREFIX "SpaceToDepthCPU resize: bottom_w or bottom_h is not divisible by block_size.",
             kSpacetodepthFile, "resize");
    return -1;
  }
  return setOutputShape(top_, out);
}

template <typename T>
int SpaceToDepthCPU::spaceToDepthNCxHWx() {
  // The channel block of the leaf's element type T, used for both buffers' counts.
  constexpr int x = BlockedLeafType<T>::kBlock;
  // -2 is this function's failure code for every check.
  if (!blockedLayoutSupported<T>(data_format_, kSpacetodepthForwardFile, "spaceToDepthNCxHWx", "SpaceToDepthCPU"))
    return -2;
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty()) {
    logWrite(kLogError, NOLK_TAG,
             NOLK_PREFIX "spaceToDepthNCxHWx: bottom_w or bottom_h is not divisible by block_size.",
             kSpacetodepthForwardFile, "spaceToDepthNCxHWx");
    return -2;
  }
  // Refuses when the output no longer has the shape the current input gives, as after an input
  // change without resize.
  if (!outputHasShape(top_, out, kSpacetodepthForwardFile, "spaceToDepthNCxHWx", "SpaceToDepthCPU")) return -2;
  const int b = blockSize_;
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  // Both buffers are read as blocks of x channels; a null from either call ends the forward.
  const auto* src = static_cast<const T*>(blockData(bottom_, ncxhwxCount(N, C, H, W, x), sizeof(T), "forward"));
  auto* dst = static_cast<T*>(blockData(top_, ncxhwxCount(N, out[1], out[2], out[3], x), sizeof(T), "forward"));
  if (src == nullptr || dst == nullptr) return -2;
  // Output channel co is g * C + c, where g picks the offset inside the b x b block: row g / b,
  // column g % b. With C = 3 and b = 2, co = 7 gives g = 2 and c = 1, so it reads row oy * 2 + 1
  // and column ox * 2.
  gatherBlockedChannels(src, C, H, W, dst, N, out[1], out[2], out[3], x, num_of_threads_,
                        [b, C](int co, int oy, int ox, int& c, int& h, int& w) {
                          const int g = co / C;
                          c = co % C;
                          h = oy * b + g / b;
                          w = ox * b + g % b;
                        });
  return 0;
}

// Explicit instantiations, since the template body lives only in this file; a call with any other
// element type would fail to link.
template int SpaceToDepthCPU::spaceToDepthNCxHWx<float>();
template int SpaceToDepthCPU::spaceToDepthNCxHWx<int8_t>();
template int SpaceToDepthCPU::spaceToDepthNCxHWx<uint8_t>();

}  // namespace nolkllm
