// Whole classic nets as a list of layers holding natural fixed-seed weights (OIHW kernels, biases and
// the batch-norm statistics of a trained net), kept apart from any packing: the fp32 lite model folds the
// batch norms into the convolutions and packs the result, and 8-bit variants can quantise the same
// folded weights. A builder appends layers in the order a framework's module lists them, which is also
// the order of the natural-weight dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"

namespace nolkfixture {

// One convolution's natural weights: kernel [o, i, kh, kw] (i = 1 for a depthwise layer), bias [o] or
// none.
struct ConvWeights {
  int o, i, kh, kw;
  std::vector<float> kernel;
  std::vector<float> bias;
};

// Inference-mode batch norm over o channels: y = (x - mean) / sqrt(var + kBatchNormEpsilon) * gamma + beta.
// Empty when the layer has none.
struct BatchNormWeights {
  std::vector<float> gamma, beta, mean, var;
};
constexpr double kBatchNormEpsilon = 1e-5;

enum class NetOp { kConv, kDepthwise, kFullyConnected, kAdd, kMaxPool, kGlobalAveragePool };

struct NetLayer {
  NetOp op;
  std::string name;
  std::vector<std::string> bottoms;  // producer layer names; NaturalNet::kInput is the image
  ConvWeights conv;                  // kConv, kDepthwise, kFullyConnected
  BatchNormWeights bn;               // applied after the convolution, before the activation
  int kernel = 1, stride = 1, pad = 0;  // pad on every side
  int activation = 0;                // 0 none, 1 ReLU, 2 ReLU6; after the batch norm or the sum
  int channels = 0, size = 0;        // the output [N, channels, size, size]
};

struct NaturalNet {
  static constexpr const char* kInput = "data";
  int in_channels = 0, in_size = 0;
  std::vector<NetLayer> layers;  // in net order; the last one gives the logits
};

// The convolution with its batch norm folded in: kernel * s[o] and (bias - mean) * s[o] + beta, with
// s = gamma / sqrt(var + eps), computed in double. A layer without batch norm comes back as it is.
ConvWeights foldedConv(const NetLayer& layer);

// Appends layers with weights drawn from a fixed-seed generator: convolution kernels He-uniform
// (+-sqrt(6 / fan-in)), the classifier's kernel and bias +-1 / sqrt(fan-in), batch-norm gamma in
// [0.5, 1.5], beta and mean in +-0.2, variance in [0.5, 1.5]. Pads are kernel / 2.
class NaturalNetBuilder {
 public:
  NaturalNetBuilder(int in_channels, int in_size, uint32_t seed);

  // A bias-free convolution (depthwise keeps the channel count) followed by batch norm and `activation`.
  std::string convBn(const std::string& name, const std::string& bottom, int channels, int kernel, int stride,
                     int activation, bool depthwise = false);
  std::string add(const std::string& name, const std::string& a, const std::string& b, int activation);
  std::string maxPool(const std::string& name, const std::string& bottom, int kernel, int stride, int pad);
  std::string globalAveragePool(const std::string& name, const std::string& bottom);
  std::string fullyConnected(const std::string& name, const std::string& bottom, int classes);

  int channelsOf(const std::string& layer) const;
  NaturalNet finish() { return net_; }

 private:
  NetLayer& append(NetOp op, const std::string& name, std::vector<std::string> bottoms);
  std::vector<float> uniform(size_t count, float low, float high);
  const NetLayer* find(const std::string& name) const;
  int sizeOf(const std::string& layer) const;

  NaturalNet net_;
  uint32_t state_;
};

// The fp32 NC4HW4 lite model (pytorch rules) for inputs of up to `max_batch` images, with the output
// layer named after the last layer: batch norms folded, kernels packed into the fp32 convolution
// layout, per-channel arrays padded to whole blocks.
nolktest::ClassicModel naturalNetFp32Model(const NaturalNet& net, int max_batch = 2);

// The natural weights as one little-endian float32 stream, layer by layer in net order, each as its
// kernel (OIHW), its bias when it has one, then its batch norm's gamma, beta, mean and var.
std::vector<uint8_t> naturalWeightsDump(const NaturalNet& net);

// A batch of n images [n, channels, size, size] over about [-1, 1], different for each seed (a 32-bit
// linear congruential generator, values (state >> 8) / 2^23 - 1).
std::vector<float> seededImages(int n, int channels, int size, uint32_t seed);

}  // namespace nolkfixture
