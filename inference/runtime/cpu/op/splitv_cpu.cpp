/*
 * Splits one channel-blocked input into consecutive channel slices, one per output. The
 * constructor reads and checks the split sizes and dimension once. resize resolves a -1 size into
 * sizes_ and shapes every output. Each leaf's forward then copies channels from bottom_ into the
 * outputs by sizes_, so resize must run before forward.
 */
#include "inference/runtime/cpu/op/splitv_cpu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "inference/runtime/cpu/op/blocked_channels.h"

namespace nolkllm {

namespace {

constexpr const char* kSplitvFile = "inference/runtime/cpu/op/splitv_cpu";
constexpr const char* kSplitvForwardFile = "cmake/../inference/runtime/cpu/op/splitv_cpu";

// File tag for a leaf's own log messages, picked at compile time by element type; any type other
// than float or int8_t gets the uint8 tag.
template <typename T>
constexpr const char* leafFile() {
  if constexpr (std::is_same<T, float>::value) return "cmake/../inference/runtime/cpu/arm/fp32/splitv_cpu_fp32";
  if constexpr (std::is_same<T, int8_t>::value) return "cmake/../inference/runtime/cpu/arm/int8/splitv_cpu_int8";
  return "cmake/../inference/runtime/cpu/arm/uint8/splitv_cpu_uint8";
}

}  // namespace

Operator* SplitVCPUCreator::create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                   std::vector<Tensor*>& weights, const lite::LiteLayer* layer, Runtime* runtime) {
  return createClassicLeaf<lite::SplitVParam, SplitVCPUFP32, SplitVCPUUINT8, SplitVCPUINT8>(
      kSplitvFile, "SplitVCPUCreator", inputs, outputs, weights, layer, runtime);
}

SplitVCPU::SplitVCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, const lite::SplitVParam& param, Runtime* runtime)
    : ClassicOperator("SplitVCPU", inputs, outputs, weights, runtime) {
  // valid_ stays false until every check below passes, so any early return leaves the operator
  // invalid.
  if (!valid_) return;
  valid_ = false;
  // A null output is refused along with a short list, since outputs[0] and outputs[1] are
  // dereferenced below.
  if (outputs.size() < 2 || std::count(outputs.begin(), outputs.end(), nullptr) != 0) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "SplitVCPU needs at least two outputs, got %d.", kSplitvFile, "SplitVCPU",
             static_cast<int>(outputs.size()));
    return;
  }
  // Sizes are stored unsigned; -1 (the rest of the dimension) arrives as its two's complement.
  if (param.split_size() != nullptr) {
    for (uint32_t size : *param.split_size()) split_size_.push_back(static_cast<int>(size));
  }
  split_dim_ = param.split_dim();
  // Without stored sizes only two sizes are taken, so with more than two outputs the count check
  // below refuses the layer.
  if (split_size_.empty()) split_size_ = {outputs[0]->dim(1), outputs[1]->dim(1)};
  // below counts sizes under -1 and rest counts -1 entries; at most one size may be left for
  // resize to resolve.
  const auto below = std::count_if(split_size_.begin(), split_size_.end(), [](int s) { return s < -1; });
  const auto rest = std::count(split_size_.begin(), split_size_.end(), -1);
  if (split_size_.size() != outputs.size() || below != 0 || rest > 1) {
    logWrite(kLogError, NOLK_TAG,
             NOLK_PREFIX
             "SplitVCPU: invalid parameters, %d split sizes (%d of -1, %d below -1) "
             "for %d outputs.",
             kSplitvFile, "SplitVCPU", static_cast<int>(split_size_.size()), static_cast<int>(rest),
             static_cast<int>(below), static_cast<int>(outputs.size()));
    return;
  }
  NOLK_LOGD("SplitVCPU split_size: %u %u. split_dim : %d", static_cast<unsigned>(split_size_[0]),
            static_cast<unsigned>(split_size_[1]), split_dim_);
  valid_ = true;
}

int SplitVCPU::resize() {
  const std::vector<int> shape = nchw(bottom_);
  const bool in_range = split_dim_ >= 0 && split_dim_ <= 3;
  // sizes_ is rebuilt from split_size_ on every resize, so a -1 is resolved again against the
  // current input.
  sizes_ = split_size_;
  if (in_range) {
    const int64_t extent = shape[split_dim_];
    int64_t known = 0;
    for (int s : sizes_) known += s == -1 ? 0 : s;
    // The -1 entry gets the extent minus the known sizes, clamped at -1 so an overflow stays
    // visible. Extent 10 with {3, -1, 2} gives 5. With {6, -1, 6} the remainder -2 becomes -1 and
    // the check below fails.
    for (int& s : sizes_) s = s == -1 ? static_cast<int>(std::max<int64_t>(extent - known, -1)) : s;
    int64_t total = 0;
    for (int s : sizes_) total += s;
    // Fails when the sizes sum to anything but the extent or a -1 survived; no output is reshaped
    // then.
    if (total != extent || std::count(sizes_.begin(), sizes_.end(), -1) != 0) {
      logWrite(kLogError, NOLK_TAG,
               NOLK_PREFIX
               "SplitVCPU: the split sizes do not add up to %lld, dimension %d of "
               "the input.",
               kSplitvFile, "resize", static_cast<long long>(extent), split_dim_);
      return -1;
    }
  }
  for (size_t i = 0; i < tops_.size(); ++i) {
    std::vector<int> out = shape;
    if (in_range) out[split_dim_] = sizes_[i];
    if (const int result = setOutputShape(tops_[i], out); result != 0) return result;
  }
  return 0;
}

template <typename T>
int SplitVCPU::_splitDataFormat() {
  constexpr int x = BlockedLeafType<T>::kBlock;
  if (data_format_ != BlockedLeafType<T>::kFormat) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "received unsupported format in op SplitV", leafFile<T>(), "forward");
    return -1;
  }
  const std::vector<int> in = nchw(bottom_);
  // N is the absolute batch, used for element counts, while want keeps in[0] as it is so it
  // compares equal to the outputs' shapes.
  const int N = std::abs(in[0]), C = in[1], H = in[2], W = in[3];
  if (split_dim_ != 1) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "SplitVCPU: split op only supports dim = 1.", kSplitvForwardFile,
             "_splitDataFormat");
    return -1;
  }
  const auto* src = static_cast<const T*>(blockData(bottom_, ncxhwxCount(N, C, H, W, x), sizeof(T), "forward"));
  if (src == nullptr) return -1;
  const size_t splits = sizes_.size();
  std::vector<T*> dst(splits);
  int64_t total = 0;
  for (size_t i = 0; i < splits; ++i) {
    const std::vector<int> want = {in[0], sizes_[i], H, W};
    // Each output must still have the shape resize gave it, which catches a forward without a
    // matching resize.
    if (nchw(tops_[i]) != want) {
      logWrite(kLogError, NOLK_TAG,
               NOLK_PREFIX
               "SplitVCPU: output %d does not have the shape of its split; the "
               "layer was not resized.",
               kSplitvForwardFile, "_splitDataFormat", static_cast<int>(i));
      return -1;
    }
    dst[i] = static_cast<T*>(blockData(tops_[i], ncxhwxCount(N, sizes_[i], H, W, x), sizeof(T), "forward"));
    if (dst[i] == nullptr) return -1;
    total += sizes_[i];
  }
  // With dim 1 split, the sizes must cover exactly C channels.
  if (total != C) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "SplitVCPU: the split sizes do not add up to the %d input channels.",
             kSplitvForwardFile, "_splitDataFormat", C);
    return -1;
  }
  const int HW = H * W;
  // Fast path for two one-channel outputs from a two-channel input. Both channels sit in each
  // input pixel's single block at lanes 0 and 1, and each output pixel's block starts every x
  // elements.
  if (C == 2 && splits == 2 && sizes_[0] == 1) {
    // Two one-channel outputs: lanes 0 and 1 of every input pixel.
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
    for (int p = 0; p < N * HW; ++p) {
      dst[0][static_cast<size_t>(p) * x] = src[static_cast<size_t>(p) * x];
      dst[1][static_cast<size_t>(p) * x] = src[static_cast<size_t>(p) * x + 1];
    }
    return 0;
  }
  std::vector<int> offsets(splits, 0);
  // The block path needs C divisible by 16 and every slice to start and end on a block edge. With
  // x = 8, sizes {16, 16} (C 32) qualify, but sizes {8, 16} (C 24) do not.
  bool aligned = C % 16 == 0;
  for (size_t i = 0; i < splits; ++i) {
    if (i > 0) offsets[i] = offsets[i - 1] + sizes_[i - 1];
    aligned = aligned && offsets[i] % x == 0 && sizes_[i] % x == 0;
  }
  if (aligned) {
    NOLK_LOGD("SplitVCPU: bottom_c is divisible by 16.");
    // Whole blocks per image and split.
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
    for (size_t i = 0; i < splits; ++i) {
      // Splits are spread over the OpenMP threads, and each copy is given one thread.
      copyBlockedChannels(src, C, offsets[i], dst[i], sizes_[i], 0, sizes_[i], N, HW, x, 1);
    }
    return 0;
  }
  NOLK_LOGD("SplitVCPU: bottom_c is not divisible by 16.");
  // Otherwise the splits are copied one after another, each copy given num_of_threads_.
  for (size_t i = 0; i < splits; ++i) {
    copyBlockedChannels(src, C, offsets[i], dst[i], sizes_[i], 0, sizes_[i], N, HW, x, num_of_threads_);
  }
  return 0;
}

template int SplitVCPU::_splitDataFormat<float>();
template int SplitVCPU::_splitDataFormat<int8_t>();
template int SplitVCPU::_splitDataFormat<uint8_t>();

}  // namespace nolkllm
