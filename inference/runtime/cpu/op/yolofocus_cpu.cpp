/*
 * Implements the 2 x 2 space-to-depth. resize derives the output shape from the input's NCHW dims
 * and sets it. Each leaf's forward checks the layout and that the output still has that shape,
 * then gathers channels block by block from input to output through a mapping lambda. The three
 * element types share one template, explicitly instantiated at the end.
 */
#include "inference/runtime/cpu/op/yolofocus_cpu.h"

#include <climits>
#include <cstdlib>

#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {
constexpr const char* kYolofocusFile = "inference/runtime/cpu/op/yolofocus_cpu";
// Used as the file name in the forward's log and check messages; resize uses kYolofocusFile
// instead.
constexpr const char* kYolofocusForwardFile = "cmake/../inference/runtime/cpu/op/yolofocus_cpu";
}  // namespace

Operator* YoloFocusCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                      std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<void, YoloFocusCPUFP32, YoloFocusCPUUINT8, YoloFocusCPUINT8>(
      kYolofocusFile, "YoloFocusCPUCreator", inputs, outputs, weights, layer, runtime);
}

YoloFocusCPU::YoloFocusCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, Runtime* runtime)
    : ClassicOperator("YoloFocusCPU", inputs, outputs, weights, runtime) {}

std::vector<int> YoloFocusCPU::outputShape(const std::vector<int>& in) {
  // Widened to 64 bits so that a channel count above INT_MAX / 4 is caught before the multiply;
  // for example, 600000000 channels would give 2400000000, which is past INT_MAX.
  if (static_cast<int64_t>(in[1]) * 4 > INT_MAX) return {};
  // Integer halving drops an odd last row or column: H = 5 gives 2 output rows.
  return {in[0], in[1] * 4, in[2] / 2, in[3] / 2};
}

int YoloFocusCPU::resize() {
  const std::vector<int> in = nchw(bottom_);
  // Only logged: resize goes on with the halved shape.
  if (in[2] % 2 != 0 || in[3] % 2 != 0) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "YoloFocusCPU resize: illegal input shape [%d, %d].", kYolofocusFile,
             "resize", in[2], in[3]);
  }
  const std::vector<int> out = outputShape(in);
  if (out.empty()) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "YoloFocusCPU resize: %d channels are too many.", kYolofocusFile,
             "resize", in[1]);
    return -1;
  }
  return setOutputShape(top_, out);
}

template <typename T>
int YoloFocusCPU::yoloFocusDataFormat() {
  constexpr int x = BlockedLeafType<T>::kBlock;
  NOLK_LOGD("YoloFocusCPU%s::forward\n", BlockedLeafType<T>::kName);
  if (!blockedLayoutSupported<T>(data_format_, kYolofocusForwardFile, "yoloFocusDataFormat", "YoloFocusCPU")) return -1;
  const std::vector<int> in = nchw(bottom_);
  const std::vector<int> out = outputShape(in);
  if (out.empty() || !outputHasShape(top_, out, kYolofocusForwardFile, "yoloFocusDataFormat", "YoloFocusCPU"))
    return -1;
  // The batch is taken by absolute value; C, H and W are passed on as read.
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  // Each buffer is requested with the element count of its blocked layout for channel block x; a
  // null result from either request ends the forward with -1.
  const auto* src = static_cast<const T*>(blockData(bottom_, ncxhwxCount(N, C, H, W, x), sizeof(T), "forward"));
  auto* dst = static_cast<T*>(blockData(top_, ncxhwxCount(N, out[1], out[2], out[3], x), sizeof(T), "forward"));
  if (src == nullptr || dst == nullptr) return -1;
  // For output channel co at (y, x_out), g = co / C picks the quadrant, g % 2 steps the row and g
  // / 2 steps the column. For example, with C = 3 and co = 7, g = 2 and c = 1, so h = 2y and w =
  // 2x_out + 1.
  gatherBlockedChannels(src, C, H, W, dst, N, out[1], out[2], out[3], x, num_of_threads_,
                        [C](int co, int y, int x_out, int& c, int& h, int& w) {
                          const int g = co / C;
                          c = co % C;
                          h = 2 * y + g % 2;
                          w = 2 * x_out + g / 2;
                        });
  return 0;
}

template int YoloFocusCPU::yoloFocusDataFormat<float>();
template int YoloFocusCPU::yoloFocusDataFormat<int8_t>();
template int YoloFocusCPU::yoloFocusDataFormat<uint8_t>();

}  // namespace nolkllm
