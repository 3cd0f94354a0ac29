// Whole convolution layers on one thread, run the way a net runs them: a one-layer classic model built
// through the net space (real creator, weight set-up, resize pass), then the layer's own forward, so
// input packing, requantisation, bias and activation count with the kernels. Work is counted in direct
// multiply-adds: out_h * out_w * out_c * in_c * kh * kw / groups.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nolkllm {
class Operator;
}
namespace nolktest {
class ClassicOpHarness;
}

namespace nolkbench {

enum class LayerKind { kFp32Conv, kFp32Depthwise, kInt8Conv, kInt8Depthwise, kUint8Conv, kUint8Depthwise };

struct LayerShape {
  std::string name;  // e.g. "layer_fp32_conv3x3/28x28/64-64", "layer_int8_dw3x3s2/48x48/48"
  LayerKind kind;
  int channels, height, width, out_channels, kernel;  // pad (kernel - 1) / 2, a bias, fp32 ReLU
  int stride;
  bool dot;        // 8-bit: the dot-product kernels
  bool smoke;
  double target;   // instructions per direct multiply-add the layer should reach (0: none)
  std::string main_kernel = "";  // the kernel shape doing the products at the layer's depth, if one

  bool fp32() const { return kind == LayerKind::kFp32Conv || kind == LayerKind::kFp32Depthwise; }
  bool depthwise() const {
    return kind == LayerKind::kFp32Depthwise || kind == LayerKind::kInt8Depthwise || kind == LayerKind::kUint8Depthwise;
  }
  int outHeight() const { return (height + 2 * ((kernel - 1) / 2) - kernel) / stride + 1; }
  int outWidth() const { return (width + 2 * ((kernel - 1) / 2) - kernel) / stride + 1; }
};

const std::vector<LayerShape>& layerShapes();

class LayerProblem {
 public:
  explicit LayerProblem(const LayerShape& shape);
  ~LayerProblem();
  void run(int64_t times = 1);
  int64_t macs() const;  // direct multiply-adds per forward

 private:
  LayerShape shape_;
  std::unique_ptr<nolktest::ClassicOpHarness> harness_;
  nolkllm::Operator* op_ = nullptr;  // the layer's, owned by the harness
};

}  // namespace nolkbench
