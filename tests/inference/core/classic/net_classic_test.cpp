// The classic net description built from lite models: framing and verification codes, the model's
// settings in the runtime config, the weights area, memory plans, tensors, layer outputs and the
// refusals of models that lack what the description needs.
#include <gtest/gtest.h>

#include <cstring>

#include "base/utils/cpu_features.h"
#include "inference/core/layer.h"
#include "inference/core/mem_block.h"
#include "inference/core/net.h"
#include "tests/inference/core/classic/classic_fixture.h"
#include "tests/support/classic_fixture/classic_model.h"
#include "tests/support/log_capture.h"

namespace {

using classictest::twoLayerNet;
using nolkllm::BuildRecord;
using nolkllm::NetInfo;
using nolktest::LiteLayerDef;
using nolktest::LiteModelBuilder;
using nolktest::LiteTensorDef;

// Keeps the model bytes together with the description built from them and the build record that
// the call fills in; code stays -1 until describe stores the result.
struct Described {
  std::vector<uint8_t> model;
  NetInfo info;
  BuildRecord record;
  int code = -1;
};

// The model is moved into d first, so the pointer and length handed to createClassicNetInfo refer
// to bytes that live as long as d. The spy is registered first so that devices 1, 5 and 6 have a
// runtime.
void describe(Described& d, std::vector<uint8_t> model, uint32_t device = 0, const char* format = "NCHW") {
  classictest::registerSpyRuntime();
  d.model = std::move(model);
  d.record = classictest::record(device, format);
  d.code = nolkllm::createClassicNetInfo(d.model.data(), static_cast<int>(d.model.size()), d.info, d.record);
}

std::vector<uint8_t> twoLayerModel() {
  LiteModelBuilder b;
  return twoLayerNet(b).finish();
}

// Overwrites only the first four bytes, which is where a flatbuffer keeps its root offset.
void putU32(std::vector<uint8_t>& v, uint32_t x) { std::memcpy(v.data(), &x, 4); }

// There are three broken framings: a model cut to its first 4 bytes, a root offset of 0, and a
// root offset equal to the whole length, which points past the end. Each must give 201 and log the
// length it was given.
TEST(ClassicNetInfo, BadFramingIs201) {
  std::vector<uint8_t> model = twoLayerModel();
  std::vector<uint8_t> root0 = model, root_len = model, short4(model.begin(), model.begin() + 4);
  putU32(root0, 0);
  putU32(root_len, static_cast<uint32_t>(model.size()));
  for (auto* bytes : {&short4, &root0, &root_len}) {
    nolktest::LogCapture log;
    Described d;
    describe(d, *bytes);
    EXPECT_EQ(d.code, 201);
    EXPECT_TRUE(log.contains("Invalid flatbuffers model, length = " + std::to_string(bytes->size()))) << log.dump();
  }
}

// The model's data-type code 4 shows up as 1 in the runtime config, and the CPU feature flag is
// copied from the host.
TEST(ClassicNetInfo, GoodModelFillsDescriptionAndConfig) {
  Described d;
  describe(d, twoLayerModel());
  ASSERT_EQ(d.code, 0);
  const nolkllm::RuntimeConfig& rc = d.record.runtime_config;
  EXPECT_EQ(rc.framework_id, nolkllm::getFrameworkId("onnx"));
  EXPECT_EQ(rc.data_type, 1);
  EXPECT_EQ(rc.neon_dotprod, nolkllm::cpuHasDotProd());
  EXPECT_EQ(d.info.tensor_count, 2);
  EXPECT_EQ(d.info.tensor_data_len, 8u);
  ASSERT_NE(d.info.weights_data, nullptr);
  EXPECT_EQ(d.info.weights_data[0], 1);
  EXPECT_EQ(d.info.weights_data[7], 8);
  EXPECT_TRUE(d.info.layers_built);
  ASSERT_EQ(d.info.layers.size(), 2u);
  const nolkllm::LayerInfo& conv = d.info.layers[1];
  EXPECT_EQ(conv.name, "conv");
  ASSERT_EQ(conv.inputs.size(), 1u);
  // The conv input is the very object that the data layer outputs, not a copy with the same shape.
  EXPECT_EQ(conv.inputs[0], d.info.layers[0].outputs[0]);
  ASSERT_EQ(conv.weights.size(), 2u);
  EXPECT_EQ(conv.weights[0]->role_, nolkllm::Tensor::kRoleFullShape);
  // Weight 0 has dims 2x3x1x1 and counts as full-shape; the bias has one dimension and counts as
  // one-value, and it keeps its byte offset of 4.
  EXPECT_EQ(conv.weights[1]->role_, nolkllm::Tensor::kRoleOneValue);
  EXPECT_EQ(conv.weights[1]->data_offset_, 4);
  EXPECT_EQ(conv.outputs[0]->dims_, (std::vector<int>{1, 2, 4, 4}));
  // Feature names are keyed as "<name>:<output index>".
  EXPECT_EQ(d.info.feature_names.count("conv:0"), 1u);
  // Device 0 plans one CPU block per model block, mapped to its layers.
  auto* set = d.info.mem_block_set.get();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->find(nolkllm::NOLK_ARM_CPU).size(), 2u);
  // Block 1 holds conv's 32 elements (1*2*4*4) at 4 bytes each.
  EXPECT_EQ(set->find(nolkllm::NOLK_ARM_CPU, 1)->size_, 32);
  EXPECT_EQ(set->find(nolkllm::NOLK_ARM_CPU, 1)->elem_size_, 4);
}

// Each case maps a model data-type code and format code to the data type and format expected in
// both the description and the runtime config. For example, code 9 gives data type 2, and format
// code 6 gives format 0.
TEST(ClassicNetInfo, DataTypeAndFormatTables) {
  struct Case {
    int data_type_code;  // -1: field absent
    int format_code;
    int data_type;
    int format;
  };
  // The case with the data-type field left out reads as data type 1, the same as code 4 and code
  // 10.
  const Case cases[] = {{4, 2, 1, 1}, {9, 6, 2, 0}, {1, 1, 6, 2}, {10, 3, 1, 3}, {-1, 5, 1, 5}, {3, 0, 5, 0}};
  for (const Case& c : cases) {
    LiteModelBuilder b;
    twoLayerNet(b).dataFormat(static_cast<uint8_t>(c.format_code));
    if (c.data_type_code < 0) b.omit(11);
    else b.dataType(static_cast<uint8_t>(c.data_type_code));
    Described d;
    describe(d, b.finish());
    ASSERT_EQ(d.code, 0) << c.data_type_code;
    EXPECT_EQ(d.info.data_type, c.data_type) << c.data_type_code;
    EXPECT_EQ(d.record.runtime_config.data_type, c.data_type) << c.data_type_code;
    EXPECT_EQ(d.record.runtime_config.data_format, c.format) << c.format_code;
    // The format also reaches every layer output, so the conv output carries it too.
    EXPECT_EQ(d.info.layers[1].outputs[0]->data_format_, c.format) << c.format_code;
  }
}

// Only the exact strings "NCHW" and "NHWC" are recognised. Lower-case "nhwc" and a null pointer
// both fall back to code 0 and log the default warning.
TEST(ClassicNetInfo, OutputFormat) {
  struct Case {
    const char* format;
    int code;
    bool warns;
  };
  const Case cases[] = {{"NCHW", 0, false}, {"NHWC", 2, false}, {"nhwc", 0, true}, {nullptr, 0, true}};
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    Described d;
    describe(d, twoLayerModel(), 0, c.format);
    ASSERT_EQ(d.code, 0);
    EXPECT_EQ(d.record.runtime_config.output_format, c.code);
    EXPECT_EQ(log.contains("use default config NCHW."), c.warns) << log.dump();
  }
}

TEST(ClassicNetInfo, WeightsAreaByKindAndBounds) {
  struct Case {
    uint8_t kind;
    uint32_t tensor_data_len;
    int code;
    bool has_data;
  };
  // Kind 10 stores whole ints, so 8 bytes stay 8; an unknown kind leaves no weights area, which then
  // cannot hold any tensor data.
  const Case cases[] = {{1, 8, 0, true}, {9, 8, 0, true}, {10, 8, 0, true}, {7, 0, 202, false},
                        {1, 9, 202, false}, {10, 12, 202, false}};
  // Each case replaces the weight kind and the declared data length of the two-layer net. A length
  // of 9 over 8 stored bytes, or 12 with kind 10, is refused with 202.
  for (const Case& c : cases) {
    LiteModelBuilder b;
    twoLayerNet(b).weights(c.kind, {1, 2, 3, 4, 5, 6, 7, 8}).tensorDataLen(c.tensor_data_len);
    nolktest::LogCapture log;
    Described d;
    describe(d, b.finish());
    ASSERT_EQ(d.code, c.code) << int(c.kind) << " " << c.tensor_data_len << log.dump();
    if (c.has_data) {
      ASSERT_NE(d.info.weights_data, nullptr);
      // Byte 4 still reads 5 for every accepted kind, so the weights area keeps the stored bytes
      // at their positions.
      EXPECT_EQ(d.info.weights_data[4], 5);
    }
    if (c.code == 202) {
      EXPECT_TRUE(log.contains("Invalid net attribute.")) << log.dump();
    }
  }
}

// A four-element tensor that starts at offset 9 lies wholly past the 8 weight bytes, so the
// description is refused.
TEST(ClassicNetInfo, TensorOffsetPastTheDataIsRefused) {
  LiteModelBuilder b;
  twoLayerNet(b);
  LiteTensorDef far;
  far.dims = {4};
  far.data_offset = 9;
  b.addTensor(far);
  Described d;
  describe(d, b.finish());
  EXPECT_EQ(d.code, 202);
}

// A uint8 net on the CPU: full-shape tensors and layer outputs take the first scale and zero point; a
// one-value tensor takes none. An int8 net copies all scales into the per-channel list.
TEST(ClassicNetInfo, Quantisation) {
  // q = 1 is the uint8 net and q = 2 the int8 net from the comment above. Apart from the quant
  // type, both passes build the same model.
  for (uint8_t q : {1, 2}) {
    LiteLayerDef data;
    LiteModelBuilder qb;
    qb.framework("onnx").dataType(5).quantType(q).weights(1, {1, 2, 3, 4, 5, 6, 7, 8}).tensorDataLen(8);
    qb.inputIds({0}).outputIds({1});
    data.name = "data";
    data.type = "DataInput";
    data.outputs = {{1, 3, 4, 4}};
    data.has_quant = true;
    data.quant.scale = {0.5f, 9.0f};
    data.quant.zero_point = {7, 9};
    qb.addLayer(data);
    // Copying data carries its quantisation over, so the conv output is expected to take scale 0.5
    // and zero point 7.
    LiteLayerDef conv = data;
    conv.name = "conv";
    conv.id = 1;
    conv.type = "Conv2D";
    conv.bottom_name = {"data"};
    conv.bottom_index = {0};
    conv.input_ids = {0};
    conv.weight_ids = {0, 1};
    qb.addLayer(conv);
    LiteTensorDef w;
    w.dims = {2, 3, 1, 1};
    w.has_quant = true;
    w.quant.scale = {0.25f, 0.75f};
    w.quant.zero_point = {3, 4};
    qb.addTensor(w);
    // The bias copies the weight's quantisation, yet as a one-value tensor it must come out with
    // scale 0 and no channel scales.
    LiteTensorDef bias = w;
    bias.dims = {2};
    qb.addTensor(bias);
    qb.addMemBlock({48, {0}}).addMemBlock({48, {1}});
    Described d;
    describe(d, qb.finish());
    ASSERT_EQ(d.code, 0);
    const nolkllm::Tensor& weight = *d.info.tensors[0].second;
    const nolkllm::Tensor& one = *d.info.tensors[1].second;
    EXPECT_EQ(d.record.runtime_config.quant_type, q);
    if (q == 1) {
      EXPECT_FLOAT_EQ(weight.scale_, 0.25f);
      EXPECT_EQ(weight.zero_point_, 3);
      EXPECT_TRUE(weight.channel_scales_.empty());
    } else {
      EXPECT_EQ(weight.channel_scales_, (std::vector<float>{0.25f, 0.75f}));
      // In the int8 pass the zero point stays 0 even though the model gives 3.
      EXPECT_EQ(weight.zero_point_, 0);
    }
    EXPECT_EQ(one.scale_, 0.0f);
    EXPECT_EQ(one.zero_point_, 0);
    EXPECT_TRUE(one.channel_scales_.empty());
    const nolkllm::FeatureMap& out = *d.info.layers[1].outputs[0];
    EXPECT_FLOAT_EQ(out.scale_, 0.5f);
    EXPECT_EQ(out.zero_point_, 7);
  }
}

// quantType(1) with layers that carry no quantisation must be refused with 202.
TEST(ClassicNetInfo, UInt8LayerWithoutQuantisationIsRefused) {
  LiteModelBuilder b;
  twoLayerNet(b).quantType(1);
  nolktest::LogCapture log;
  Described d;
  describe(d, b.finish());
  EXPECT_EQ(d.code, 202);
  EXPECT_TRUE(log.contains("Invalid net attribute.")) << log.dump();
}

// int8 convolution kernels (channels in dim 0) and depthwise kernels (dim 1) are requantised per
// channel, so the description refuses a kernel with fewer scales than channels.
TEST(ClassicNetInfo, Int8KernelsNeedAScalePerChannel) {
  namespace lite = nolkllm::lite;
  struct Case {
    const char* name;
    uint8_t op_type;
    std::vector<int32_t> kernel;
    bool has_quant;
    std::vector<float> scales;
    int code;
  };
  // The channel count is dim 0 of a conv kernel and dim 1 of a depthwise one. That gives 2 scales
  // needed for 2x3x1x1 and 3 needed for 1x3x3x3. Pooling passes without any scales.
  const Case cases[] = {
      {"conv, a scale per channel", 1, {2, 3, 1, 1}, true, {0.25f, 0.75f}, 0},
      {"conv, one scale short", 1, {2, 3, 1, 1}, true, {0.25f}, 202},
      {"conv, no quantisation", 1, {2, 3, 1, 1}, false, {}, 202},
      {"depthwise, a scale per channel", 4, {1, 3, 3, 3}, true, {0.1f, 0.2f, 0.3f}, 0},
      {"depthwise, one scale short", 4, {1, 3, 3, 3}, true, {0.1f, 0.2f}, 202},
      {"pooling reads no kernel scales", 7, {1, 3, 1, 1}, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::ClassicLayer op;
    op.name = "op";
    op.op_type = c.op_type;
    op.outputs = {{1, 3, 4, 4}};
    op.weights = {0};
    const uint8_t type = c.op_type;
    // The lambda captures a copy of the op type and builds the matching parameter union when the
    // model is finished.
    op.param = [type](flatbuffers::FlatBufferBuilder& fbb) {
      return type == 1 ? lite::CreateConv2dParam(fbb).Union()
             : type == 4 ? lite::CreateDepthwiseParam(fbb).Union()
                         : lite::CreatePoolingParam(fbb).Union();
    };
    nolktest::ClassicModel model = nolktest::oneLayerModel({{1, 3, 4, 4}}, op);
    model.quantised(1, 0.5f, 0);
    // The kernel holds 64 one-bytes no matter its shape. Its zero points are sized to match the
    // scales, so only the scale count decides the outcome.
    nolktest::ClassicWeight kernel{c.kernel, std::vector<uint8_t>(64, 1), 1, c.has_quant, {}};
    kernel.quant.scale = c.scales;
    kernel.quant.zero_point = std::vector<int32_t>(c.scales.size(), 0);
    model.weights.push_back(kernel);
    nolktest::LogCapture log;
    Described d;
    describe(d, model.finish());
    EXPECT_EQ(d.code, c.code);
    if (c.code != 0) {
      // The expected message takes its channel count from the dim picked by op type; "conv, one
      // scale short" expects "has 1 per-channel scales for 2 channels." This message must be
      // logged exactly once.
      EXPECT_EQ(log.count("layer [op]: kernel tensor 0 has " + std::to_string(c.scales.size()) +
                          " per-channel scales for " + std::to_string(c.kernel[c.op_type == 1 ? 0 : 1]) +
                          " channels."),
                1)
          << log.dump();
    }
  }
}

// The split reads conv's output 0 through input id 1 and produces two 1x1x4x4 outputs with ids 7
// and 8, named left and right.
LiteLayerDef splitLayer(int id) {
  LiteLayerDef split;
  split.name = "split";
  split.type = "SplitV";
  split.id = id;
  split.bottom_name = {"conv"};
  split.bottom_index = {0};
  split.input_ids = {1};
  split.top_name = {"left", "right"};
  split.output_ids = {7, 8};
  split.outputs = {{1, 1, 4, 4}, {1, 1, 4, 4}};
  return split;
}

// When the split is a graph output, its outputs take the top names; otherwise both take the layer
// name. Either way the output index in the key ("split:0", "split:1") keeps them apart.
TEST(ClassicNetInfo, OutputNames) {
  for (bool is_net_output : {false, true}) {
    LiteModelBuilder b;
    twoLayerNet(b).addLayer(splitLayer(2)).outputIds({is_net_output ? 2 : 1});
    Described d;
    describe(d, b.finish());
    ASSERT_EQ(d.code, 0);
    const auto& outs = d.info.layers[2].outputs;
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0]->name_, is_net_output ? "left" : "split");
    EXPECT_EQ(outs[1]->name_, is_net_output ? "right" : "split");
    EXPECT_EQ(outs[0]->id_, 7);
    EXPECT_EQ(outs[1]->id_, 8);
    const std::string key = is_net_output ? "right:1" : "split:1";
    ASSERT_EQ(d.info.feature_names.count(key), 1u);
    // The map entry is the same FeatureMap object that the layer lists as its output.
    EXPECT_EQ(d.info.feature_names[key], outs[1]);
    EXPECT_EQ(d.info.feature_names.count(is_net_output ? "left:0" : "split:0"), 1u);
  }
}

// Each block builds a model whose references cannot be resolved, and each must give 300.
TEST(ClassicNetInfo, BrokenReferencesAre300) {
  {
    LiteModelBuilder b;
    LiteLayerDef early = splitLayer(0);
    early.name = "early";
    early.outputs = {{1, 1, 1, 1}};
    // The early layer reads conv's output, so the name lookup fails while tensors are being
    // created, and no layers are kept.
    b.addLayer(early);  // refers to "conv", which comes later
    LiteLayerDef conv;
    conv.name = "conv";
    conv.id = 1;
    conv.outputs = {{1, 1, 1, 1}};
    // The conv here has no type and the net has no weight bytes; the lookup fails before either
    // matters.
    b.addLayer(conv).inputIds({1}).outputIds({0}).weights(1, {});
    nolktest::LogCapture log;
    Described d;
    describe(d, b.finish());
    EXPECT_EQ(d.code, 300);
    EXPECT_TRUE(log.contains("Cannot find [conv] in feature names.")) << log.dump();
    EXPECT_TRUE(log.contains("Create tensors failed.")) << log.dump();
    EXPECT_TRUE(d.info.layers.empty());
  }
  {
    LiteModelBuilder b;
    twoLayerNet(b);
    LiteLayerDef bad = splitLayer(2);
    // There are only two tensors, so weight id 2 is out of range and the layers are never marked
    // built.
    bad.weight_ids = {2};
    b.addLayer(bad);
    nolktest::LogCapture log;
    Described d;
    describe(d, b.finish());
    EXPECT_EQ(d.code, 300);
    EXPECT_TRUE(log.contains("tensor id:[2] is wrong(tensor size = 2).")) << log.dump();
    EXPECT_FALSE(d.info.layers_built);
  }
  {
    LiteModelBuilder b;
    // No layers at all, empty input and output ids, and slot 6 left out.
    b.inputIds({}).outputIds({}).omit(6);
    Described d;
    describe(d, b.finish());
    EXPECT_EQ(d.code, 300);
  }
}

TEST(ClassicNetInfo, MissingLayerFieldsAre202) {
  struct Case {
    int slot;  // LiteLayer slot left out of the split layer
    bool net_output;
  };
  // bottom_name, bottom_index, top_name of a net output, output_ids of a two-output layer.
  const Case cases[] = {{3, false}, {14, false}, {4, true}, {6, false}};
  // Each case drops one slot from the split. net_output makes the split the graph output, which is
  // the only case where its top names are read.
  for (const Case& c : cases) {
    LiteModelBuilder b;
    LiteLayerDef split = splitLayer(2);
    split.omit.insert(c.slot);
    twoLayerNet(b).addLayer(split).outputIds({c.net_output ? 2 : 1});
    nolktest::LogCapture log;
    Described d;
    describe(d, b.finish());
    EXPECT_EQ(d.code, 202) << c.slot << log.dump();
  }
}

// The second check continues the first one's table count: a model of more than half the limit passes
// the framing check and is refused by the second.
TEST(ClassicNetInfo, SecondCheckCountsOnIs202) {
  LiteModelBuilder b;
  LiteLayerDef wide;
  wide.name = "wide";
  // The layer has 500001 empty output shapes. This makes the model large in table count while it
  // stays valid in framing.
  wide.outputs.assign(500001, {});
  b.addLayer(wide).inputIds({}).outputIds({});
  nolktest::LogCapture log;
  Described d;
  describe(d, b.finish());
  EXPECT_EQ(d.code, 202);
  // The refusal is logged once, and the framing error is never logged.
  EXPECT_EQ(log.count("Invalid net attribute."), 1) << log.dump();
  EXPECT_EQ(log.count("Invalid flatbuffers model"), 0);
}

TEST(ClassicNetInfo, OtherDevicePlans) {
  // A GPU block takes its extent only when it has exactly two values.
  {
    LiteModelBuilder b;
    twoLayerNet(b).addOpenCLMemBlock({{3, 5}, {0}}).addOpenCLMemBlock({{3, 5, 7}, {1}});
    Described d;
    // Device 1 has the spy runtime, so the record keeps device 1 and no CPU blocks are planned.
    describe(d, b.finish(), 1);
    ASSERT_EQ(d.code, 0);
    EXPECT_EQ(d.record.device_type, 1u);
    auto* gpu = static_cast<nolkllm::GPUMemBlock*>(d.info.mem_block_set->find(static_cast<nolkllm::NOLKDeviceType>(1), 0));
    auto* gpu3 = static_cast<nolkllm::GPUMemBlock*>(d.info.mem_block_set->find(static_cast<nolkllm::NOLKDeviceType>(1), 1));
    ASSERT_NE(gpu, nullptr);
    ASSERT_NE(gpu3, nullptr);
    EXPECT_EQ(gpu->extent_, (std::vector<int>{3, 5}));
    // The block with three values gets {-1, -1} instead of its values.
    EXPECT_EQ(gpu3->extent_, (std::vector<int>{-1, -1}));
    EXPECT_TRUE(d.info.mem_block_set->find(nolkllm::NOLK_ARM_CPU).empty());
  }
  // The whole-graph device gets one block per input and output layer, sized from its first output,
  // and the device parameters land in their own fields.
  {
    LiteModelBuilder b;
    b.framework("onnx").dataType(5).quantType(1).weights(1, {1, 2, 3, 4}).tensorDataLen(4).inputIds({0}).outputIds({1});
    LiteLayerDef data;
    data.name = "data";
    data.type = "DataInput";
    data.outputs = {{1, 3, 4, -4}};
    data.has_quant = true;
    // In order, the quantisation fields are device param 0, device param 1, the scales and the
    // zero points, as the checks on fm below show.
    data.quant = {{11}, {12}, {0.5f}, {3}};
    b.addLayer(data);
    LiteLayerDef out = data;
    out.name = "out";
    out.id = 1;
    out.bottom_name = {"data"};
    out.bottom_index = {0};
    out.input_ids = {0};
    out.weight_ids = {0};
    out.outputs = {{1, 2, 2, 2}};
    b.addLayer(out);
    LiteTensorDef one;
    one.dims = {4};
    one.has_quant = true;
    // The tensor carries only device params; it has no scales or zero points.
    one.quant = {{21}, {22}, {}, {}};
    b.addTensor(one);
    Described d;
    describe(d, b.finish(), 5);
    ASSERT_EQ(d.code, 0);
    const auto npu = static_cast<nolkllm::NOLKDeviceType>(5);
    ASSERT_NE(d.info.mem_block_set->find(npu, 0), nullptr);
    EXPECT_EQ(d.info.mem_block_set->find(npu, 0)->size_, 48);
    // The output layer's block is sized from its 1x2x2x2 output, which gives 8.
    EXPECT_EQ(d.info.mem_block_set->find(npu, 1)->size_, 8);
    EXPECT_EQ(d.info.tensors[0].second->device_param0_, 21);
    EXPECT_EQ(d.info.tensors[0].second->device_param1_, 22);
    const nolkllm::FeatureMap& fm = *d.info.layers[1].outputs[0];
    EXPECT_EQ(fm.device_param0_, 11);
    EXPECT_EQ(fm.device_param1_, 12);
    EXPECT_FLOAT_EQ(fm.scale_, 0.5f);
    EXPECT_EQ(fm.zero_point_, 3);
    EXPECT_EQ(fm.data_format_, 0);
  }
}

// Device 3 has no runtime, so the description rewrites the record to device 0 and plans the two
// CPU blocks from the model.
TEST(ClassicNetInfo, NoRuntimeForTheDeviceFallsBackToCpuPlan) {
  nolktest::LogCapture log;
  Described d;
  describe(d, twoLayerModel(), 3);
  ASSERT_EQ(d.code, 0);
  EXPECT_EQ(d.record.device_type, 0u);
  EXPECT_TRUE(log.contains("Check runtime failed, use NOLK_ARM_CPU instead.")) << log.dump();
  EXPECT_EQ(d.info.mem_block_set->find(nolkllm::NOLK_ARM_CPU).size(), 2u);
}

}  // namespace
