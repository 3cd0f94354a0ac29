#include "tools/classic_fixture_gen/tiny_cnn_quant.h"

#include "tools/classic_fixture_gen/tiny_cnn_reference.h"

namespace nolkfixture {

namespace {

constexpr int kCalibrationImages = 4;

// The fixed calibration batch: values spread over [-1, 1] like the images the net is run on.
std::vector<float> calibrationImages() {
  std::vector<float> v(static_cast<size_t>(kCalibrationImages) * TinyCnn::kInputChannels * TinyCnn::kInputSize *
                       TinyCnn::kInputSize);
  uint32_t state = 0x5eed8b17u;
  for (float& f : v) {
    state = state * 1664525u + 1013904223u;
    f = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

}  // namespace

TinyCnnQuant quantiseTinyCnn(const TinyCnn& net, bool is_signed) {
  const std::vector<float> images = calibrationImages();
  const nolkref::TinyCnnOutputs a = nolkref::tinyCnnReference(net, images, kCalibrationImages);
  TinyCnnQuant q;
  q.is_signed = is_signed;
  q.data = rangeOf(std::vector<double>(images.begin(), images.end()), is_signed);
  // The activations' ranges: ReLU6 layers end at 6 at most.
  auto range = [is_signed](const std::vector<double>& v, double limit = HUGE_VAL) {
    return rangeOf(v, is_signed, kActivationMargin, limit);
  };
  q.conv1 = quantiseConv(net.conv1, q.data.scale, range(a.conv1, 6.0), is_signed);
  q.dw = quantiseConv(net.dw, q.conv1.output.scale, range(a.dw), is_signed);
  q.expand = quantiseConv(net.expand, q.dw.output.scale, range(a.expand, 6.0), is_signed);
  q.project = quantiseConv(net.project, q.expand.output.scale, range(a.project), is_signed);
  q.add = range(a.add);
  q.logits = quantiseConv(net.logits, q.add.scale, range(a.logits), is_signed);
  q.prob = {1.0f / 256.0f, lowestCode(is_signed)};
  return q;
}

nolktest::ClassicModel tinyCnnQuantModel(const TinyCnnQuant& q, int max_batch) {
  std::vector<nolktest::ClassicWeight> weights;
  for (const QuantConv* conv : {&q.conv1, &q.dw, &q.expand, &q.project, &q.logits}) {
    appendQuantWeights(weights, *conv, conv == &q.dw, q.is_signed);
  }
  nolktest::ClassicModel model = tinyCnnModel(std::move(weights), max_batch);
  model.quantised(q.is_signed ? 1 : 5, q.data.scale, q.data.zero_point);
  const std::pair<const char*, QuantParams> outputs[] = {
      {"conv1", q.conv1.output}, {"dw", q.dw.output}, {"expand", q.expand.output}, {"project", q.project.output},
      {"add", q.add},            {"pool", q.add},     {"logits", q.logits.output}, {"prob", q.prob}};
  for (const auto& [name, params] : outputs) setOutputQuant(model, name, params);
  return model;
}

}  // namespace nolkfixture
