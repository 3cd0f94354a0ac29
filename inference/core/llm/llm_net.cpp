/*
 * Turns a parsed LLM model description and its weights file into the net description.
 * createMultiNetInfo parses the description, reads the model-wide settings, checks the model
 * limits and makes one empty description per sub-graph, so it comes first. loadLLMWeights makes
 * weight tensors that point into the weights bytes, and planLLMMemory builds the block set of each
 * sub-graph and the common block set. createSubGraphs looks weights up by name and copies the
 * block-set pointers, so it expects both of those to have run.
 */
#include "inference/core/llm/llm_net.h"

#include <algorithm>
#include <climits>
#include <set>

#include "base/utils/cpu_features.h"
#include "inference/core/llm/llm_model_limits.h"
#include "inference/core/llm/llm_weights_format.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {

AttrMap copyAttrs(const google::protobuf::Map<std::string, LLMNolkModel::AttrValue>& attrs) {
  // The std::map copy orders attributes by key, so later scans over the output shapes see them in
  // the same order every time.
  return AttrMap(attrs.begin(), attrs.end());
}

std::shared_ptr<Tensor> makeWeightTensor(const LLMWeightRecord& rec, const uint8_t* region) {
  Tensor::TensorInfo ti;
  ti.name = rec.name;
  ti.data_type = rec.data_type;
  ti.data_offset = rec.data_offset;
  ti.has_data = true;
  ti.shape = rec.dims;
  ti.role = rec.role;
  ti.role_extra = rec.role_extra;
  auto tensor = std::make_shared<Tensor>(ti, static_cast<int>(rec.dims.size()));
  // The tensor borrows the region rather than copying it, so its data stays valid only while the
  // weights bytes do.
  tensor->memory_ = const_cast<uint8_t*>(region + rec.data_offset);
  if (rec.data_type == llm_weights::kDataTypeInt8 || rec.data_type == llm_weights::kDataTypeInt4Blocks) {
    tensor->second_region_ = const_cast<uint8_t*>(rec.second_region);
    tensor->group_size_ = rec.group_size;
    tensor->layout_code_ = rec.layout_code;
  }
  return tensor;
}

// Binds a block to the (graph, block id) pairs a common block lists, graphs in ascending order.
template <typename Block>
void bindCommon(MemBlockSet& set, NOLKDeviceType device, const Block& message, MemBlock* block, bool log) {
  // The protobuf map has no defined order; copying it into a std::map visits graph ids in
  // ascending order, and every listed layer id of a graph maps to the same block.
  std::map<int, const LLMNolkModel::ListValue*> graphs;
  for (const auto& entry : message.graph_to_layer_id()) graphs.emplace(entry.first, &entry.second);
  for (const auto& graph : graphs) {
    for (int id : graph.second->ints()) {
      set.mapInsertForCommonBlock(device, graph.first, id, block);
      if (log) NOLK_LOGD("graph_id = %d, common_block layer id = %d, mem_size = %d", graph.first, id, block->size_);
    }
  }
}

bool validMemSize(int mem_size, int index) {
  // A size of zero is accepted; only a negative size stops the plan.
  if (mem_size >= 0) return true;
  NOLK_LOGE_F("planLLMMemory", "mem_size [%d] of block %d is invalid.", mem_size, index);
  return false;
}

// Block ids of the net's inputs: the first output of each input layer of the first sub-graph.
std::set<int> netInputIds(const LLMNolkModel::NetMirn& model) {
  std::set<int> ids;
  if (model.sub_graph_size() == 0) return ids;
  const LLMNolkModel::SubGraph& graph = model.sub_graph(0);
  for (int p : graph.input_layer_id()) {
    if (p < 0 || p >= graph.layer_size()) continue;
    const LLMNolkModel::LayerParam& layer = graph.layer(p);
    // A layer with two or more top ids is identified by its first top id, and one with fewer by
    // its own layer id.
    ids.insert(layer.top_id_size() >= 2 ? layer.top_id(0) : layer.layer_id());
  }
  return ids;
}

// The host's inputs (int32 token ids, or floats) arrive with 4 bytes per element whatever the net's data
// type, so a narrower net gives the blocks holding them 4-byte elements. Unsized types stay unsized.
int inputElemSize(int elem_size, bool holds_input) {
  // A net with 2-byte elements gives an input block 4-byte elements; a size of 4 or 8 stays as it
  // is, and 0 stays 0.
  return holds_input && elem_size > 0 ? std::max(elem_size, 4) : elem_size;
}

bool holdsAny(const google::protobuf::RepeatedField<int32_t>& layer_ids, const std::set<int>& ids) {
  for (int id : layer_ids) {
    if (ids.count(id) != 0) return true;
  }
  return false;
}

CPUMemBlock* newCpuBlock(const LLMNolkModel::MemBlock& message, int elem_size, int id) {
  auto* block = new CPUMemBlock(id);
  block->size_ = message.mem_size();
  block->elem_size_ = elem_size;
  return block;
}

GPUMemBlock* newGpuBlock(const LLMNolkModel::OpenCLMemBlock& message, int elem_size) {
  auto* block = new GPUMemBlock();
  block->elem_size_ = elem_size;
  // The extent is taken only when the message gives exactly two values; otherwise the block keeps
  // its default extent.
  if (message.extent_size() == 2) block->extent_ = {message.extent(0), message.extent(1)};
  return block;
}

// Names and block ids of a layer's outputs, or false when the layer lists too few of them.
struct OutputPlan {
  std::vector<const LLMNolkModel::Shape*> shapes;
  bool named_by_top = false;
};

bool planOutputs(const LLMNolkModel::LayerParam& layer, const AttrMap& attrs,
                 const std::vector<int32_t>& output_layer_ids, OutputPlan& plan) {
  // Each attribute whose key contains "output_shape" makes one output, taken in key order from the
  // first shape of its list; an attribute without a shape stops the layer.
  for (const auto& attr : attrs) {
    if (attr.first.find("output_shape") == std::string::npos) continue;
    if (attr.second.value_case() != LLMNolkModel::AttrValue::kListValue ||
        attr.second.list_value().shapes_size() < 1) {
      NOLK_LOGE_F("createTensorForLayer", "Attribute [%s] of layer [%s] holds no shape.", attr.first.c_str(),
                  layer.name().c_str());
      return false;
    }
    plan.shapes.push_back(&attr.second.list_value().shapes(0));
  }
  const int n = static_cast<int>(plan.shapes.size());
  bool listed = false;
  for (int32_t id : output_layer_ids) listed = listed || id == layer.layer_id();
  // Outputs take their names from the top names only for a layer with several outputs that is
  // listed as a sub-graph output; a single output keeps the layer's name.
  plan.named_by_top = n >= 2 && listed;
  // Several outputs need one top id each for their feature ids, and top names too when they are
  // named by them; for example, 3 shapes with only 2 top ids fail.
  if ((n >= 2 && layer.top_id_size() < n) || (plan.named_by_top && layer.top_name_size() < n)) {
    NOLK_LOGE_F("createTensorForLayer", "Layer [%s] has %d outputs but names or ids for fewer.",
                layer.name().c_str(), n);
    return false;
  }
  return true;
}

bool createTensorForLayer(const LLMNolkModel::LayerParam& param, SubGraphInfo& graph, NetInfo& info,
                          const BuildRecord& record, LLMLayerInfo& layer) {
  layer.name = param.name();
  layer.op_type = param.type();
  layer.id = param.layer_id();
  layer.block_set = graph.block_set;
  layer.common_block_set = info.common_block_set.get();
  layer.attrs = copyAttrs(param.attr());
  layer.input_ids.assign(param.bottom_id().begin(), param.bottom_id().end());
  layer.output_ids.assign(param.top_id().begin(), param.top_id().end());

  // Inputs resolve only against outputs already registered in this sub-graph, so a producing layer
  // must come before every layer that consumes it.
  if (param.bottom_id_size() > 0) {
    if (param.bottom_index_size() < param.bottom_name_size()) {
      NOLK_LOGE_F("createTensorForLayer", "Layer [%s] has %d inputs but %d input indices.", param.name().c_str(),
                  param.bottom_name_size(), param.bottom_index_size());
      return false;
    }
    for (int i = 0; i < param.bottom_name_size(); ++i) {
      const std::string key = param.bottom_name(i) + ":" + std::to_string(param.bottom_index(i));
      auto it = graph.feature_names.find(key);
      if (it == graph.feature_names.end()) {
        NOLK_LOGE_F("createTensorForLayer", "Cannot find [%s] in feature names.", param.bottom_name(i).c_str());
        return false;
      }
      layer.inputs.push_back(it->second);
    }
  }

  OutputPlan plan;
  if (!planOutputs(param, layer.attrs, graph.output_layer_ids, plan)) return false;
  const int n = static_cast<int>(plan.shapes.size());
  for (int k = 0; k < n; ++k) {
    // A layer "mlp" with one output registers "mlp:0"; with two outputs named by the top names "a"
    // and "b", it registers "a:0" and "b:1".
    const std::string& name = plan.named_by_top ? param.top_name(k) : param.name();
    if (plan.named_by_top) NOLK_LOGD("Got the output feature name: [%s].", name.c_str());
    const std::vector<int> dims(plan.shapes[k]->dims().begin(), plan.shapes[k]->dims().end());
    // The feature id is the layer id for a single output and the top id at position k otherwise,
    // which planOutputs has checked exists.
    FeatureMap::FeatureInfo fi{name, n == 1 ? param.layer_id() : param.top_id(k), dims,
                               record.runtime_config.data_format};
    auto map = std::make_shared<FeatureMap>(fi, static_cast<int>(dims.size()));
    // A shape with no dims is a scalar and holds one element.
    if (dims.empty()) map->count_ = 1;
    map->graph_id_ = graph.graph_id;
    // emplace keeps an earlier output under the same key, so a repeated name still resolves to the
    // first map; feature_maps owns the new map either way.
    graph.feature_names.emplace(name + ":" + std::to_string(k), map.get());
    graph.feature_maps.push_back(map);
    layer.outputs.push_back(map.get());
  }

  // Weights are borrowed from the net's tensor map, so loadLLMWeights must have filled it; a name
  // missing from the map fails the layer.
  for (const auto& tensor : param.tensor()) {
    auto it = info.tensor_map.find(tensor.name());
    if (it == info.tensor_map.end()) {
      NOLK_LOGE_F("createTensorForLayer", "tensor name [%s] is not int tensor_map.", tensor.name().c_str());
      return false;
    }
    layer.weights.push_back(it->second.get());
  }
  return true;
}

}  // namespace

int dataFormatFromName(const std::string& name) {
  // The code is the position in the list: "NHWC" gives 2, and an unknown text gives 0, the same as
  // "NCHW".
  static const char* const kNames[] = {"NCHW", "NC4HW4", "NHWC", "NC8HW8", "NC16HW16", "NC32HW32"};
  for (int code = 0; code < 6; ++code) {
    if (name == kNames[code]) return code;
  }
  return 0;
}

bool createMultiNetInfo(const char* data, uint64_t length, LLMNolkModel::NetMirn& model, NetInfo& info,
                        BuildRecord& record) {
  // A model that does not parse must not be built from the fields read before the failure.
  if (length > static_cast<uint64_t>(INT_MAX) || !model.ParseFromArray(data, static_cast<int>(length))) {
    NOLK_LOGE("proto model parse failed.");
    return false;
  }
  RuntimeConfig& rc = record.runtime_config;
  info.llm_data_type = rc.data_type;
  rc.framework_id = getFrameworkId(model.src_framework());
  rc.neon_dotprod = cpuHasDotProd();
  AttrMap attrs = copyAttrs(model.attr());
  // Indexing the copy inserts a default value when the key is missing and leaves the model
  // untouched; a missing or non-string value gives an empty name and format 0.
  const LLMNolkModel::AttrValue& format = attrs["data_format"];
  const std::string format_name =
      format.value_case() == LLMNolkModel::AttrValue::kStringValue ? format.string_value() : std::string();
  rc.data_format = dataFormatFromName(format_name);
  NOLK_LOGD("data format :%s", format_name.c_str());
  NOLK_LOGD("dype TYPE:%d", info.llm_data_type);
  NOLK_LOGD("neon dotprod:%d", rc.neon_dotprod ? 1 : 0);
  // The sub-graph descriptions are sized only once the limit check passes.
  if (!checkModelLimits(model, rc.max_seq_len, rc.data_format)) return false;
  info.sub_graphs.resize(model.sub_graph_size());
  return true;
}

bool loadLLMWeights(const uint8_t* data, uint64_t length, NetInfo& info) {
  LLMWeightsFile file;
  if (!loadWeightsFile(data, length, &file)) return false;
  info.table_data = std::move(file.table_data);
  info.weights_region = file.weights_region;
  info.weights_size = file.weights_size;
  for (const auto& entry : file.tensor_map) {
    info.tensor_map.emplace(entry.first, makeWeightTensor(entry.second, file.weights_region));
  }
  return true;
}

bool planLLMMemory(const LLMNolkModel::NetMirn& model, NetInfo& info, const BuildRecord& record) {
  const int elem_size = elementSize(info.llm_data_type);
  const auto device = static_cast<NOLKDeviceType>(record.device_type);
  // Devices other than the ARM CPU and the GPU get no block sets at all, not even an empty common
  // set, and the plan still succeeds.
  if (device != NOLK_ARM_CPU && device != NOLK_GPU) return true;
  const std::set<int> inputs = netInputIds(model);
  for (int j = 0; j < model.sub_graph_size(); ++j) {
    const LLMNolkModel::SubGraph& graph = model.sub_graph(j);
    auto set = std::make_unique<MemBlockSet>();
    if (device == NOLK_ARM_CPU) {
      for (int k = 0; k < graph.mem_block_size(); ++k) {
        const LLMNolkModel::MemBlock& message = graph.mem_block(k);
        if (!validMemSize(message.mem_size(), k)) return false;
        // Input ids come from the first sub-graph only, so only that sub-graph's blocks can be
        // widened for host input.
        const bool holds_input = j == 0 && holdsAny(message.layer_ids(), inputs);
        // A CPU block is sized in elements from mem_size and identified by its position k in the
        // sub-graph's list.
        MemBlock* block = newCpuBlock(message, inputElemSize(elem_size, holds_input), k);
        set->insert(device, block);
        for (int id : message.layer_ids()) {
          set->mapInsert(device, id, block);
          NOLK_LOGD("graph_id = %d, block layer id = %d, mem_size = %d", j, id, message.mem_size());
        }
      }
    } else {
      // GPU blocks are described by their extent rather than by mem_size, so no size check applies
      // to them.
      for (const auto& message : graph.opencl_mem_block()) {
        MemBlock* block = newGpuBlock(message, elem_size);
        set->insert(device, block);
        for (int id : message.layer_ids()) set->mapInsert(device, id, block);
      }
    }
    // The description keeps a raw pointer while the net description's list holds the set; moving
    // the unique_ptr does not move the set, so the pointer stays valid.
    info.sub_graphs[j].block_set = set.get();
    info.sub_graph_block_sets.push_back(std::move(set));
  }
  info.common_block_set = std::make_unique<MemBlockSet>();
  MemBlockSet& common = *info.common_block_set;
  if (device == NOLK_ARM_CPU) {
    for (int k = 0; k < model.common_mem_block_size(); ++k) {
      const LLMNolkModel::MemBlock& message = model.common_mem_block(k);
      if (!validMemSize(message.mem_size(), k)) return false;
      // A common block holds an input when its layer ids under the first sub-graph's graph id
      // include one; with no sub-graphs, it never does.
      const auto first = model.sub_graph_size() > 0 ? message.graph_to_layer_id().find(model.sub_graph(0).graph_id())
                                                    : message.graph_to_layer_id().end();
      const bool holds_input = first != message.graph_to_layer_id().end() && holdsAny(first->second.ints(), inputs);
      MemBlock* block = newCpuBlock(message, inputElemSize(elem_size, holds_input), k);
      common.insert(device, block);
      bindCommon(common, device, message, block, true);
    }
  } else {
    for (const auto& message : model.common_opencl_mem_block()) {
      MemBlock* block = newGpuBlock(message, elem_size);
      common.insert(device, block);
      bindCommon(common, device, message, block, false);
    }
  }
  return true;
}

int createSubGraphs(const LLMNolkModel::NetMirn& model, NetInfo& info, BuildRecord& record) {
  for (int j = 0; j < model.sub_graph_size(); ++j) {
    const LLMNolkModel::SubGraph& message = model.sub_graph(j);
    SubGraphInfo& graph = info.sub_graphs[j];
    graph.name = message.graph_name();
    graph.graph_id = message.graph_id();
    graph.repeat_count = message.repeat_count();
    graph.input_layer_ids.assign(message.input_layer_id().begin(), message.input_layer_id().end());
    graph.output_layer_ids.assign(message.output_layer_id().begin(), message.output_layer_id().end());
    // Layer descriptions are collected locally and moved in only once every layer succeeds;
    // feature names and maps already registered stay in the graph on failure.
    std::vector<LLMLayerInfo> layers(message.layer_size());
    for (int k = 0; k < message.layer_size(); ++k) {
      if (!createTensorForLayer(message.layer(k), graph, info, record, layers[k])) {
        NOLK_LOGE("Create tensors failed.");
        return -1;
      }
    }
    graph.layers = std::move(layers);
  }
  return 0;
}

}  // namespace nolkllm
