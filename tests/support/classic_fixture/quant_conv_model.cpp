/*
 * Builds a one-layer 8-bit convolution model: a closure writes the parameter table, the input
 * carries the given scale and zero point, and the output layer gets its own. The caller's packed
 * kernel is stored as weight 0, and a non-empty bias follows as weight 1.
 */
#include "tests/support/classic_fixture/quant_conv_model.h"

#include <utility>

namespace nolktest {

ClassicModel quantConvModel(const QuantConvLayer& l, const std::vector<int32_t>& output, ClassicWeight kernel,
                            std::vector<int32_t> bias, int32_t bias_padding) {
  const bool depthwise = l.op_type == 4;
  ClassicLayer op;
  op.name = depthwise ? "dw" : "conv";
  op.type = depthwise ? "ConvolutionDepthwise" : "Convolution";
  op.op_type = static_cast<uint8_t>(l.op_type);
  op.outputs = {output};
  const std::vector<uint8_t> pads(l.pads.begin(), l.pads.end());
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(l.sh), static_cast<uint8_t>(l.sw)};
  const std::vector<uint8_t> dilations = {1, 1, static_cast<uint8_t>(l.dh), static_cast<uint8_t>(l.dw)};
  const bool has_bias = !bias.empty();
  // The lambda captures by value, so the vectors and flags stay valid if it runs after this
  // function returns.
  op.param = [=](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    const auto p = fbb.CreateVector(pads), s = fbb.CreateVector(strides), d = fbb.CreateVector(dilations);
    if (depthwise) return nolkllm::lite::CreateDepthwiseParam(fbb, p, s, d, 0, has_bias, 1).Union();
    return nolkllm::lite::CreateConv2dParam(fbb, p, s, d, 0, has_bias, 1).Union();
  };
  // These indices must match the push order below.
  op.weights = has_bias ? std::vector<int>{0, 1} : std::vector<int>{0};
  ClassicModel model = oneLayerModel({{1, l.c, l.h, l.w}}, op);
  model.quantised(l.lite_type, l.input_scale, l.input_zero_point);
  model.layers[1].quant.scale = {l.output_scale};
  model.layers[1].quant.zero_point = {l.output_zero_point};
  model.data_format = l.data_format;
  model.capacity_scale = l.max_batch;
  kernel.data_type = l.lite_type;
  kernel.has_quant = true;
  model.weights.push_back(std::move(kernel));
  if (has_bias) {
    const int block = l.data_format == 3 ? 8 : 1;
    ClassicWeight b;
    // The dimensions are set before the resize, so they keep the real channel count. For example,
    // 5 channels in NC8HW8 give dims {5} but 8 stored values, the last 3 holding bias_padding.
    b.dims = {static_cast<int32_t>(bias.size())};
    bias.resize((bias.size() + block - 1) / block * block, bias_padding);
    b.bytes = bytesOf(bias);
    b.data_type = 3;  // int32
    model.weights.push_back(std::move(b));
  }
  return model;
}

}  // namespace nolktest
