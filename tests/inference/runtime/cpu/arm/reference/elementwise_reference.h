// Double-precision models of the classic element-wise, per-channel and normalisation operators on
// natural NCHW data, written from their definitions (no code shared with the kernels). Shapes are
// [N, C, H, W].
#pragma once

#include <string>
#include <vector>

namespace nolkref {

using Dims = std::vector<int>;

// x op s where s has x's shape, one value per channel ([Ns, C, 1, 1]) or one per pixel ([Ns, 1, H, W]),
// with Ns equal to x's batch or 1.
double operandAt(const std::vector<float>& s, const Dims& sdims, const Dims& xdims, int n, int c, int p);

// Arithmetic kinds MAD, NEG, SUB, SUB_REVERSE, MUL, SCALE (then `activation` when per channel), ELTWISE_MUL,
// ELTWISE_ADD, TRIL and DOT (t multiplies row 0 of channel 0 of image 0; everything else 0).
std::vector<double> arithmeticReference(const std::string& kind, const std::vector<float>& x, const Dims& xdims,
                                        const std::vector<float>& s, const Dims& sdims, float a, float b,
                                        int activation);

// y = scale[c] * x + bias[c], then the activation.
std::vector<double> batchNormReference(const std::vector<float>& x, const Dims& dims, const std::vector<float>& scale,
                                       const std::vector<float>& bias, int activation);
// Per image and channel: (x - mean) / sqrt(var + eps) * gain[c] + bias[c], then the activation.
std::vector<double> instanceNormReference(const std::vector<float>& x, const Dims& dims,
                                          const std::vector<float>& gain, const std::vector<float>& bias, double eps,
                                          int activation);
// Per image: x / sqrt(sum of the image's squares).
std::vector<double> l2NormReference(const std::vector<float>& x, const Dims& dims);
// Per image and pixel, over the C channels: (x - mean) / sqrt(var + 1e-6) * gain[c] + bias[c].
std::vector<double> layerNormReference(const std::vector<float>& x, const Dims& dims, const std::vector<float>& gain,
                                       const std::vector<float>& bias);
// x > 0 ? x : x * slope, with one slope for every channel or one per channel.
std::vector<double> preluReference(const std::vector<float>& x, const Dims& dims, const std::vector<float>& slopes);

}  // namespace nolkref
