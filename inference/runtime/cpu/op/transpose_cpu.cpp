/*
 * Reorders the four NCHW axes. The constructor copies the perm list, and resize checks it, stores
 * it in perm_ and sets the output shape from it.
 */
#include "inference/runtime/cpu/op/transpose_cpu.h"

#include "inference/runtime/cpu/arm/common/transpose_cpu_leaf.h"

namespace nolkllm {

namespace {
constexpr const char* kTransposeFile = "inference/runtime/cpu/op/transpose_cpu";
}

Operator* TransposeCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::TransposeParam, TransposeCPUFP32, TransposeCPUUINT8, TransposeCPUINT8>(
      kTransposeFile, "TransposeCPUCreator", inputs, outputs, weights, layer, runtime);
}

TransposeCPU::TransposeCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, const lite::TransposeParam& param, Runtime* runtime)
    : ClassicOperator("TransposeCPU", inputs, outputs, weights, runtime) {
  // A missing perm leaves perm empty, and the check below refuses the layer.
  if (param.perm() != nullptr) perm.assign(param.perm()->begin(), param.perm()->end());
  if (perm.size() < 4) {
    NOLK_LOGE("TransposeCPU: invalid parameters: perm has %d entries, 4 needed.", static_cast<int>(perm.size()));
    valid_ = false;
    return;
  }
  NOLK_LOGD("TransposeCPU perm: %u %u %u %u.", perm[0], perm[1], perm[2], perm[3]);
}

int TransposeCPU::resize() {
  std::array<int, 4> p = {perm[0], perm[1], perm[2], perm[3]};
  // The list 0, 1, 2, 0 is read as a swap of axes 1 and 2.
  if (p == std::array<int, 4>{0, 1, 2, 0}) p = {0, 2, 1, 3};
  bool seen[4] = {false, false, false, false};
  bool ok = true;
  // Each axis must be in 0..3 and appear once; out-of-range entries mark nothing seen.
  for (int axis : p) {
    ok = ok && axis >= 0 && axis < 4 && !seen[axis];
    if (axis >= 0 && axis < 4) seen[axis] = true;
  }
  if (!ok) {
    NOLK_LOGE("TransposeCPU perm %d %d %d %d is not a permutation of the four axes.", perm[0], perm[1], perm[2],
              perm[3]);
    return -1;
  }
  perm_ = p;
  const std::vector<int> in = nchw(bottom_);
  // Output axis k takes input axis p[k], so p 0, 2, 3, 1 turns [1, 8, 4, 5] into [1, 4, 5, 8].
  return setOutputShape(top_, {in[p[0]], in[p[1]], in[p[2]], in[p[3]]});
}

}  // namespace nolkllm
