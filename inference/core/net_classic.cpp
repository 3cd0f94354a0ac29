// The classic net description, built from a lite model. The model comes from outside: every field the
// description needs is checked for presence and length before it is used, and a model lacking one is
// refused as an invalid net attribute (202) with a line naming what is missing.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/utils/cpu_features.h"
#include "inference/core/mem_block.h"
#include "inference/core/net.h"
#include "base/log/nolk_log.h"
#include "inference/model/lite_model_verifier.h"

namespace nolkllm {

namespace {

constexpr int kInvalidModel = 201;
constexpr int kInvalidAttribute = 202;
// Returned when the layer list is absent or empty, or when a layer's input or weight refers to
// nothing.
constexpr int kNetInfoFailed = 300;

using IntVector = flatbuffers::Vector<int32_t>;

// Lite data-type codes 1..9 to the engine's data types; anything else is FP32.
int liteDataType(int code) {
  static const int kTable[] = {6, 7, 5, 1, 3, 4, 1, 1, 2};
  return code >= 1 && code <= 9 ? kTable[code - 1] : 1;
}

// Lite format codes 1..5 to the engine's data formats; anything else is NCHW.
int liteDataFormat(int code) {
  static const int kTable[] = {2, 1, 3, 4, 5};
  return code >= 1 && code <= 5 ? kTable[code - 1] : 0;
}

// An absent vector reads as empty, so missing shapes and id lists are treated as having no
// entries.
std::vector<int> toVector(const IntVector* v) {
  return v == nullptr ? std::vector<int>() : std::vector<int>(v->begin(), v->end());
}

std::string toString(const flatbuffers::String* s) { return s == nullptr ? std::string() : s->str(); }

// An absent vector has length 0, so every length check below fails for it and does not dereference
// null.
size_t sizeOf(const IntVector* v) { return v == nullptr ? 0 : v->size(); }

// Logs the specific reason, then the generic line, and returns 202 so that each caller can pass it
// straight up.
int refuse(const char* what) {
  NOLK_LOGE_F("createNetInfo", "%s", what);
  NOLK_LOGE_F("createNetInfo", "Invalid net attribute.");
  return kInvalidAttribute;
}

// The first values of a quantisation table, or false when one of them is missing.
struct QuantFirst {
  // firstScaleAndZeroPoint fills scale and zero_point; firstParams fills the two params. One
  // QuantFirst can carry all four when both are called, as happens for device 5.
  int param_0 = 0;
  int param_1 = 0;
  float scale = 0.0f;
  int zero_point = 0;
};

bool firstScaleAndZeroPoint(const lite::LiteQuantInfo* q, QuantFirst& out) {
  // All four lookups must be present and non-empty; only element 0 of each is read. On false, out
  // is left untouched.
  if (q == nullptr || q->scale() == nullptr || q->scale()->size() == 0 || q->zero_point() == nullptr ||
      q->zero_point()->size() == 0) {
    return false;
  }
  out.scale = q->scale()->Get(0);
  out.zero_point = q->zero_point()->Get(0);
  return true;
}

bool firstParams(const lite::LiteQuantInfo* q, QuantFirst& out) {
  if (q == nullptr || sizeOf(q->param_0()) == 0 || sizeOf(q->param_1()) == 0) return false;
  out.param_0 = q->param_0()->Get(0);
  out.param_1 = q->param_1()->Get(0);
  return true;
}

// Settings of the model into the description and the runtime config; the weights area is checked
// against the vector that holds it.
int describeNet(const lite::LiteNet& net, NetInfo& info, BuildRecord& record) {
  // Settings are written into the record's config, where planMemBlocks, createTensors and the
  // layer list read them later.
  RuntimeConfig& rc = record.runtime_config;
  info.tensor_data_len = net.tensor_data_len();
  info.tensor_count = net.tensors() == nullptr ? 0 : static_cast<int>(net.tensors()->size());
  info.data_type = liteDataType(net.data_type());
  rc.data_format = liteDataFormat(net.data_format());
  rc.framework_id = getFrameworkId(toString(net.framework()));
  rc.data_type = info.data_type;
  rc.quant_type = net.quant_type();
  // Dot-product support comes from the running CPU, not from the model.
  rc.neon_dotprod = cpuHasDotProd();
  NOLK_LOGD("QUANT TYPE:%d", rc.quant_type);
  NOLK_LOGD("dype TYPE:%d", rc.data_type);
  NOLK_LOGD("neon dotprod:%d", rc.neon_dotprod ? 1 : 0);

  const char* format = record.output_format;
  // Only the exact strings "NCHW" and "NHWC" are recognised. A null pointer or any other string
  // falls back to 0 with a warning.
  if (format != nullptr && std::strcmp(format, "NCHW") == 0) {
    rc.output_format = 0;
  } else if (format != nullptr && std::strcmp(format, "NHWC") == 0) {
    rc.output_format = 2;
  } else {
    NOLK_LOGW_F("createNetInfo", "Unsupport output format %s, use default config NCHW.",
                format == nullptr ? "(null)" : format);
    rc.output_format = 0;
  }

  // Kinds 1 and 9 hold the weights as bytes, kind 10 as ints; any other kind has no weights area.
  size_t weights_bytes = 0;
  // Without a weights blob, weights_bytes stays 0, so any positive tensor_data_len is refused
  // below.
  if (const lite::LiteDataBlob* weights = net.weights()) {
    const uint8_t kind = weights->kind();
    // The stated kind chooses which member holds the bytes. If that member is absent, the model is
    // refused rather than read.
    if (kind == 1 || kind == 9) {
      const flatbuffers::Vector<uint8_t>* bytes = kind == 1 ? weights->data_1() : weights->data_9();
      if (bytes == nullptr) return refuse("weights data of the stated kind is missing.");
      info.weights_data = bytes->data();
      weights_bytes = bytes->size();
    } else if (kind == 10) {
      const IntVector* words = weights->data_10();
      if (words == nullptr) return refuse("weights data of the stated kind is missing.");
      info.weights_data = reinterpret_cast<const uint8_t*>(words->data());
      // The ints are counted as four bytes each, so 10 words give a 40-byte area.
      weights_bytes = words->size() * sizeof(int32_t);
    }
  }
  NOLK_LOGD("Tensor data len: %d", static_cast<int>(net.tensor_data_len()));
  // The runtime copies tensor_data_len bytes from the weights area, which must hold them.
  if (info.tensor_data_len > weights_bytes) {
    NOLK_LOGE_F("createNetInfo", "tensor data len %llu is larger than the weights area (%zu bytes).",
                static_cast<unsigned long long>(info.tensor_data_len), weights_bytes);
    return refuse("weights area is too short.");
  }
  return 0;
}

// Largest element count of the layer outputs with each feature id, as the net declares their shapes.
std::map<int, int64_t> declaredFeatureCounts(const lite::LiteNet& net, int data_format) {
  std::map<int, int64_t> counts;
  if (net.layers() == nullptr) return counts;
  for (const lite::LiteLayer* layer : *net.layers()) {
    const size_t n = layer->outputs() == nullptr ? 0 : layer->outputs()->size();
    for (size_t k = 0; k < n; ++k) {
      const auto kk = static_cast<flatbuffers::uoffset_t>(k);
      // A layer with several outputs needs an id for each one. The scan stops at the first output
      // without an id, leaving the rest of that layer uncounted.
      if (n > 1 && sizeOf(layer->output_ids()) <= k) break;
      const int id = n == 1 ? layer->id() : layer->output_ids()->Get(kk);
      int64_t count = cpuBlockElementCount(toVector(layer->outputs()->Get(kk)->dims()), data_format);
      // An unplaceable shape counts as INT_MAX elements. INT_MAX times an element size of at least
      // 1 is well over 2^30, so the block check refuses it instead of ignoring it.
      if (count < 0) count = INT_MAX;
      int64_t& slot = counts[id];
      // When several outputs share an id, the largest count is kept.
      slot = std::max(slot, count);
    }
  }
  return counts;
}

// A CPU block starts at the size the model asks for (models plan room for larger inputs); a block asked
// for, or needed by its feature maps, at this size or more is refused.
constexpr int64_t kMaxBlockBytes = int64_t{1} << 30;

// The memory blocks of the usable device.
int planMemBlocks(const lite::LiteNet& net, NetInfo& info, uint32_t device_type, int data_format) {
  // The set is built locally and moved into info only at the end, so a refusal leaves
  // info.mem_block_set as it was.
  auto set = std::make_unique<MemBlockSet>();
  const int elem_size = elementSize(info.data_type);
  // Device 0 uses the model's CPU blocks, device 1 its OpenCL blocks, and device 5 gets one block
  // per net input and output. Any other device, or an absent list, leaves the set empty.
  if (device_type == NOLK_ARM_CPU && net.mem_blocks() != nullptr) {
    const std::map<int, int64_t> counts = declaredFeatureCounts(net, data_format);
    int index = 0;
    for (const lite::LiteMemBlock* mb : *net.mem_blocks()) {
      int64_t needed = 0;
      if (mb->layer_ids() != nullptr) {
        for (int id : *mb->layer_ids()) {
          const auto it = counts.find(id);
          if (it != counts.end()) needed = std::max(needed, it->second);
        }
      }
      // For example, 1000 elements needed, 800 declared and an element size of 2 ask for 2000
      // bytes. The needed count only drives this check; the block itself starts at the declared
      // size.
      const int64_t asked = std::max<int64_t>(needed, mb->size()) * std::max(elem_size, 1);
      if (asked >= kMaxBlockBytes) {
        NOLK_LOGE_F("createNetInfo", "memory block %d asks for %lld bytes; a block holds less than %lld.", index,
                    static_cast<long long>(asked), static_cast<long long>(kMaxBlockBytes));
        return refuse("a memory block is too large.");
      }
      auto* block = new CPUMemBlock(index++);
      // A negative declared size starts the block at 0.
      block->size_ = std::max(mb->size(), 0);
      block->elem_size_ = elem_size;
      set->insert(NOLK_ARM_CPU, block);
      if (mb->layer_ids() != nullptr) {
        // A layer id listed by two blocks stays bound to the first of them, since mapInsert keeps
        // the first binding.
        for (int id : *mb->layer_ids()) set->mapInsert(NOLK_ARM_CPU, id, block);
      }
    }
  } else if (device_type == 1 && net.opencl_mem_blocks() != nullptr) {
    const auto gpu = static_cast<NOLKDeviceType>(1);
    for (const lite::LiteOpenCLMemBlock* mb : *net.opencl_mem_blocks()) {
      auto* block = new GPUMemBlock();
      block->size_ = 0;
      block->elem_size_ = elem_size;
      // The extent is taken only when the model gives exactly two values; otherwise it stays {-1,
      // -1}, to be set by the first resize.
      if (sizeOf(mb->extent()) == 2) block->extent_ = toVector(mb->extent());
      set->insert(gpu, block);
      if (mb->layer_ids() != nullptr) {
        for (int id : *mb->layer_ids()) set->mapInsert(gpu, id, block);
      }
    }
  } else if (device_type == 5) {
    const auto npu = static_cast<NOLKDeviceType>(5);
    // Input ids come first, then output ids, and each gets its own block index j. An id found in
    // both lists gets two blocks, but lookups find the first.
    std::vector<int> ids = toVector(net.input_ids());
    const std::vector<int> outputs = toVector(net.output_ids());
    ids.insert(ids.end(), outputs.begin(), outputs.end());
    const size_t layer_count = net.layers() == nullptr ? 0 : net.layers()->size();
    for (size_t j = 0; j < ids.size(); ++j) {
      const int id = ids[j];
      // The id indexes the layer list, so it is range-checked before the Get.
      if (id < 0 || static_cast<size_t>(id) >= layer_count) return refuse("input or output layer id is out of range.");
      const lite::LiteLayer* layer = net.layers()->Get(static_cast<flatbuffers::uoffset_t>(id));
      if (layer->outputs() == nullptr || layer->outputs()->size() == 0 ||
          sizeOf(layer->outputs()->Get(0)->dims()) < 4) {
        return refuse("input or output layer has no four-dimensional output.");
      }
      const IntVector* d = layer->outputs()->Get(0)->dims();
      // The product is taken in 64 bits and made positive, e.g. {1, 3, 224, 224} gives 150528.
      const int64_t count = std::llabs(static_cast<int64_t>(d->Get(0)) * d->Get(1) * d->Get(2) * d->Get(3));
      if (count > INT32_MAX) return refuse("input or output layer is too large.");
      auto* block = new CPUMemBlock(static_cast<int>(j));
      block->size_ = static_cast<int>(count);
      block->elem_size_ = elem_size;
      NOLK_LOGD("npu insert block layer id %d", id);
      NOLK_LOGD("npu block data len:%d, (%d,%d,%d,%d)", block->size_, d->Get(0), d->Get(1), d->Get(2), d->Get(3));
      set->insert(npu, block);
      set->mapInsert(npu, id, block);
    }
  }
  info.mem_block_set = std::move(set);
  return 0;
}

// Each tensor's index is its position in info.tensors, which weight_ids later use to refer to it;
// the pair's first member is always 0 here.
int createTensors(const lite::LiteNet& net, NetInfo& info, const RuntimeConfig& rc, uint32_t device_type) {
  if (net.tensors() == nullptr) return 0;
  for (const lite::LiteTensor* t : *net.tensors()) {
    Tensor::TensorInfo ti;
    ti.data_type = liteDataType(t->data_type());
    ti.index = static_cast<int>(info.tensors.size());
    ti.data_offset = t->data_offset();
    ti.has_data = true;
    ti.shape = t->shape() == nullptr ? std::vector<int>() : toVector(t->shape()->dims());
    // A one-dimensional shape marks a one-value tensor. Any other shape, an empty one included, is
    // treated as full-shape.
    ti.role = ti.shape.size() == 1 ? Tensor::kRoleOneValue : Tensor::kRoleFullShape;
    ti.fp16_offset = t->fp16_data_offset();
    // Weights are read from their data offset on; an offset past the area points nowhere.
    if (static_cast<uint64_t>(ti.data_offset) > info.tensor_data_len) {
      NOLK_LOGE_F("createNetInfo", "tensor %d starts at %lld, past the tensor data (%llu bytes).", ti.index,
                  static_cast<long long>(ti.data_offset), static_cast<unsigned long long>(info.tensor_data_len));
      return refuse("tensor data offset is out of range.");
    }
    auto tensor = std::make_shared<Tensor>(ti, static_cast<int>(ti.shape.size()));
    const lite::LiteQuantInfo* q = t->quant();
    QuantFirst first;
    // Quant type 2 copies every scale for per-channel use, and checkChannelScales later checks how
    // many there are. An absent table leaves them empty here.
    if (ti.role == Tensor::kRoleFullShape && rc.quant_type == 2) {
      if (tensor->channel_scales_.empty() && q != nullptr && q->scale() != nullptr) {
        tensor->channel_scales_.assign(q->scale()->begin(), q->scale()->end());
      }
    } else if (ti.role == Tensor::kRoleFullShape && rc.quant_type == 1) {
      // Quant type 1 requires the first scale and zero point on the CPU, and the first params on
      // device 5; other devices take neither.
      if (device_type == NOLK_ARM_CPU) {
        if (!firstScaleAndZeroPoint(q, first)) return refuse("quantisation of a uint8 tensor is missing.");
        tensor->scale_ = first.scale;
        tensor->zero_point_ = first.zero_point;
      } else if (device_type == 5) {
        if (!firstParams(q, first)) return refuse("quantisation of a uint8 tensor is missing.");
        tensor->device_param0_ = first.param_0;
        tensor->device_param1_ = first.param_1;
      }
    }
    // A float net has no quantisation to give its one-value tensors; they keep zero parameters.
    if (ti.role == Tensor::kRoleOneValue && device_type == 5 && firstParams(q, first)) {
      tensor->device_param0_ = first.param_0;
      tensor->device_param1_ = first.param_1;
    }
    info.tensors.emplace_back(0, std::move(tensor));
  }
  return 0;
}

// Inputs, outputs (with their names and quantisation) and weights of one layer. 0, or 202 for a field
// the layer lacks, or -1 for a wrong reference (logged).
int createTensorForLayer(const lite::LiteLayer& layer, NetInfo& info, LayerInfo& li, const RuntimeConfig& rc,
                         uint32_t device_type) {
  const size_t input_count = sizeOf(layer.input_ids());
  // Each input needs a producer name and an output index at the same position, so both lists must
  // be at least as long as input_ids.
  if (input_count > 0 && (layer.bottom_name() == nullptr || layer.bottom_name()->size() < input_count ||
                          sizeOf(layer.bottom_index()) < input_count)) {
    return refuse("layer inputs lack their producer names or indexes.");
  }
  for (size_t i = 0; i < input_count; ++i) {
    const auto k = static_cast<flatbuffers::uoffset_t>(i);
    const std::string bottom = toString(layer.bottom_name()->Get(k));
    // The key matches the ones added below by earlier layers, so a layer can only consume outputs
    // of layers that come before it in the list.
    const std::string key = bottom + ":" + std::to_string(layer.bottom_index()->Get(k));
    auto it = info.feature_names.find(key);
    if (it == info.feature_names.end()) {
      NOLK_LOGE_F("createTensorForLayer", "Cannot find [%s] in feature names.", bottom.c_str());
      return -1;
    }
    li.inputs.push_back(it->second);
  }

  const size_t n = layer.outputs() == nullptr ? 0 : layer.outputs()->size();
  const bool is_net_output =
      std::find(info.output_ids.begin(), info.output_ids.end(), layer.id()) != info.output_ids.end();
  // Outputs get names of their own only when there are two or more and the layer is a net output.
  // Otherwise every output takes the layer's name, and the keys differ only by index.
  const bool named_tops = n >= 2 && is_net_output;
  if (named_tops && (layer.top_name() == nullptr || layer.top_name()->size() < n)) {
    return refuse("layer outputs lack their names.");
  }
  if (n >= 2 && sizeOf(layer.output_ids()) < n) return refuse("layer outputs lack their ids.");
  // Quant types 0 and 4 are treated as unquantised.
  const bool quantised = rc.quant_type != 0 && rc.quant_type != 4;
  QuantFirst first;
  if (quantised && n > 0 && (device_type == NOLK_ARM_CPU || device_type == 5)) {
    // Only the first entries are read, and every output of the layer shares them; device 5 also
    // needs the params.
    if (!firstScaleAndZeroPoint(layer.quant(), first) || (device_type == 5 && !firstParams(layer.quant(), first))) {
      return refuse("quantisation of a layer output is missing.");
    }
  }
  for (size_t k = 0; k < n; ++k) {
    const auto kk = static_cast<flatbuffers::uoffset_t>(k);
    FeatureMap::FeatureInfo fi;
    if (named_tops) {
      fi.name = toString(layer.top_name()->Get(kk));
      NOLK_LOGD("Got the output feature name: [%s].", fi.name.c_str());
    } else {
      fi.name = li.name;
    }
    // A single output takes the layer's id. With more outputs, the ids come from output_ids, whose
    // length was checked above.
    fi.id = n == 1 ? layer.id() : layer.output_ids()->Get(kk);
    fi.shape = toVector(layer.outputs()->Get(kk)->dims());
    fi.data_format = rc.data_format;
    auto fm = std::make_shared<FeatureMap>(fi, static_cast<int>(fi.shape.size()));
    if (quantised && (device_type == NOLK_ARM_CPU || device_type == 5)) {
      fm->scale_ = first.scale;
      fm->zero_point_ = first.zero_point;
      if (device_type == 5) {
        fm->device_param0_ = first.param_0;
        fm->device_param1_ = first.param_1;
      }
    }
    // For example, a layer "conv" with one output adds "conv:0". emplace keeps the first entry, so
    // a later layer reusing both name and index cannot be found by that key.
    info.feature_names.emplace(fi.name + ":" + std::to_string(k), fm.get());
    li.outputs.push_back(fm.get());
    // info.feature_maps holds the shared pointers; li.outputs and feature_names hold raw pointers
    // into them.
    info.feature_maps.push_back(std::move(fm));
  }

  if (layer.weight_ids() != nullptr) {
    for (int x : *layer.weight_ids()) {
      // Weight ids index info.tensors, so createTensors has to run before the layer list.
      if (x < 0 || static_cast<size_t>(x) >= info.tensors.size()) {
        NOLK_LOGE_F("createTensorForLayer", "tensor id:[%d] is wrong(tensor size = %zu).", x, info.tensors.size());
        return -1;
      }
      li.weights.push_back(info.tensors[static_cast<size_t>(x)].second.get());
    }
  }
  return 0;
}

// In an int8 net on the CPU the convolution kernels (op 1, output channels in dim 0) and depthwise kernels (op 4,
// channels in dim 1) are requantised per channel: their weight needs a scale for every channel, or a
// kernel would index past the scales it was given. 0, or 202 (logged) for scales that are too few.
int checkChannelScales(const lite::LiteLayer& layer, const LayerInfo& li, const RuntimeConfig& rc,
                       uint32_t device_type) {
  const int op_type = static_cast<int>(layer.param_type());
  if (device_type != NOLK_ARM_CPU || rc.quant_type != 2 || (op_type != 1 && op_type != 4) || li.weights.empty()) return 0;
  const Tensor* kernel = li.weights[0];
  // For example, a convolution kernel {32, 3, 3, 3} needs at least 32 scales, and a depthwise
  // kernel {1, 16, 3, 3} needs at least 16. A one-value kernel or a zero channel count is refused.
  const size_t axis = op_type == 1 ? 0 : 1;
  const int channels = axis < kernel->dims_.size() ? kernel->dims_[axis] : 0;
  if (kernel->role_ == Tensor::kRoleFullShape && channels > 0 &&
      kernel->channel_scales_.size() >= static_cast<size_t>(channels)) {
    return 0;
  }
  NOLK_LOGE_F("createLayerList", "layer [%s]: kernel tensor %d has %zu per-channel scales for %d channels.",
              li.name.c_str(), kernel->index_, kernel->channel_scales_.size(), channels);
  return refuse("per-channel scales of an int8 kernel are missing.");
}

// 0, 202 for a missing field, or 300 when a layer refers to something that does not exist.
int createLayerList(const lite::LiteNet& net, NetInfo& info, const RuntimeConfig& rc, uint32_t device_type) {
  // The list is moved into info only on success, so layers_built stays false after any refusal.
  std::vector<LayerInfo> layers;
  for (const lite::LiteLayer* layer : *net.layers()) {
    LayerInfo li;
    li.name = toString(layer->name());
    li.type = toString(layer->type());
    li.id = layer->id();
    // Every layer shares the net's block set, which info keeps owning.
    li.block_set = info.mem_block_set.get();
    li.layer_table = layer;
    li.input_ids = toVector(layer->input_ids());
    li.output_ids = toVector(layer->output_ids());
    const int ret = createTensorForLayer(*layer, info, li, rc, device_type);
    if (ret != 0) {
      NOLK_LOGE_F("createLayerList", "Create tensors failed.");
      // A positive code such as 202 passes through unchanged, while -1 for a wrong reference
      // becomes 300.
      return ret > 0 ? ret : kNetInfoFailed;
    }
    // This runs after the tensors are made, because it reads li.weights.
    if (int code = checkChannelScales(*layer, li, rc, device_type)) return code;
    layers.push_back(std::move(li));
  }
  info.layers = std::move(layers);
  info.layers_built = true;
  return 0;
}

}  // namespace

int createClassicNetInfo(const void* model, int model_size, NetInfo& info, BuildRecord& record) {
  const auto size = static_cast<uint32_t>(model_size);
  LiteModelVerifier verifier(static_cast<const uint8_t*>(model), size);
  // A null model skips the buffer check and is refused as 201.
  const lite::LiteNet* net = model == nullptr ? nullptr : checkLiteModelBuffer(verifier);
  if (net == nullptr) {
    NOLK_LOGE_F("createNetInfo", "Invalid flatbuffers model, length = %d", model_size);
    return kInvalidModel;
  }
  NOLK_LOGD("net name = %s", toString(net->name()).c_str());
  // The second check continues the first one's table count.
  if (!verifyLiteModel(net, verifier)) {
    NOLK_LOGE_F("createNetInfo", "Invalid net attribute.");
    return kInvalidAttribute;
  }
  if (int code = describeNet(*net, info, record)) return code;
  // The device can fall back to the CPU here, so this runs before the block and tensor steps,
  // which branch on the device type.
  getUsableDevice(record);
  if (int code = planMemBlocks(*net, info, record.device_type, record.runtime_config.data_format)) return code;
  if (int code = createTensors(*net, info, record.runtime_config, record.device_type)) return code;
  // output_ids has to be set before the layer list, since createTensorForLayer uses it to decide
  // which outputs get their own names.
  info.input_ids = toVector(net->input_ids());
  info.output_ids = toVector(net->output_ids());
  // An absent or empty layer list returns 300, after the blocks and tensors have already been
  // stored in info.
  if (net->layers() == nullptr || net->layers()->size() == 0) return kNetInfoFailed;
  return createLayerList(*net, info, record.runtime_config, record.device_type);
}

}  // namespace nolkllm
