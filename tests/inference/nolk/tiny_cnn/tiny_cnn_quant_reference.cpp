#include "tiny_cnn_quant_reference.h"

#include "quant_net_steps.h"
#include "reference/softmax_quant_reference.h"

namespace nolkref {

TinyCnnCodes tinyCnnQuantReference(const nolkfixture::TinyCnnQuant& q, const std::vector<float>& input, int n) {
  using nolkfixture::TinyCnn;
  const bool s = q.is_signed;
  const Codes data = quantiseInput(input, TinyCnn::kInputChannels, TinyCnn::kInputSize, q.data, s);
  const Codes conv1 = convolve(data, n, q.data, q.conv1, false, 2, 1, s);
  const Codes dw = convolve(conv1, n, q.conv1.output, q.dw, true, 1, 1, s);
  const Codes expand = convolve(dw, n, q.dw.output, q.expand, false, 1, 0, s);
  const Codes project = convolve(expand, n, q.expand.output, q.project, false, 1, 0, s);
  const Codes sum = add(project, q.project.output, dw, q.dw.output, q.add, s);
  const Codes pool = globalAveragePool(sum, n);
  TinyCnnCodes out;
  out.logits = convolve(pool, n, q.add, q.logits, false, 1, 0, s).v;
  for (int i = 0; i < n; ++i) {
    const auto row = out.logits.begin() + static_cast<std::ptrdiff_t>(i) * TinyCnn::kClasses;
    const std::vector<int64_t> p = softmaxQuant8({row, row + TinyCnn::kClasses}, q.logits.output.scale, s);
    out.prob.insert(out.prob.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace nolkref
