/*
 * Builds one fixed model and returns its finished buffer; only the kind of the weights area
 * changes from call to call. Each parameter table is made with builder.fbb() before its layer is
 * added, because LiteLayerDef.param holds an offset into that same builder and must exist before
 * finish(). The layers go in as input, convolution and split with ids 0, 1 and 2. After them come
 * the two tensors, the CPU and GPU memory blocks, and finish().
 */
#include "tests/support/lite_model/sample_lite_model.h"

#include "tests/support/lite_model/lite_model_builder.h"

namespace nolktest {

namespace lite = nolkllm::lite;

std::vector<uint8_t> sampleLiteModel(uint8_t weights_kind) {
  LiteModelBuilder builder;
  builder.framework("onnx").name("sample").dataType(4).dataFormat(1).quantType(2).featureMapBytes(4096);
  // tensorDataLen(6) matches the six weight bytes, and output id 2 is the first of the split's
  // output ids {2, 3}.
  builder.weights(weights_kind, {1, 2, 3, 4, 5, 6}).tensorDataLen(6).inputIds({0}).outputIds({2});

  LiteLayerDef input;
  input.name = "data";
  input.type = "DataInput";
  input.outputs = {{1, 3, 4, 4}};
  input.param_type = 3;
  input.param = lite::CreateOpParam3(builder.fbb()).Union();
  builder.addLayer(input);

  LiteLayerDef conv;
  conv.name = "conv";
  conv.type = "Conv2D";
  conv.id = 1;
  conv.bottom_name = {"data"};
  conv.bottom_index = {0};
  conv.input_ids = {0};
  conv.weight_ids = {0, 1};
  conv.outputs = {{1, 8, 4, 4}};
  conv.has_quant = true;
  conv.quant.scale = {0.25f};
  conv.quant.zero_point = {0};
  // The Direct creators copy these vectors into the buffer, so locals declared before the call are
  // enough.
  const std::vector<uint8_t> pads{1, 1, 1, 1}, strides{1, 1}, dilations{1, 1};
  conv.param_type = lite::OpParam_Conv2dParam;
  conv.param = lite::CreateConv2dParamDirect(builder.fbb(), &pads, &strides, &dilations, 1, true, 0).Union();
  builder.addLayer(conv);

  LiteLayerDef split;
  split.name = "split";
  split.type = "SplitV";
  split.id = 2;
  split.bottom_name = {"conv"};
  split.bottom_index = {0};
  split.top_name = {"a", "b"};
  split.output_ids = {2, 3};
  split.outputs = {{1, 4, 4, 4}, {1, 4, 4, 4}};
  const std::vector<uint32_t> sizes{4, 4};
  split.param_type = lite::OpParam_SplitVParam;
  split.param = lite::CreateSplitVParamDirect(builder.fbb(), &sizes, 1).Union();
  builder.addLayer(split);

  LiteTensorDef weight;
  weight.dims = {8, 3, 3, 3};
  weight.data_type = 4;
  weight.has_quant = true;
  weight.quant.scale = {0.1f, 0.2f};
  weight.quant.zero_point = {0, 0};
  builder.addTensor(weight);
  LiteTensorDef bias;
  bias.dims = {8};
  // The weight tensor keeps data offset 0 and the bias starts at byte 4, so both offsets lie
  // inside the six-byte weights area.
  bias.data_offset = 4;
  builder.addTensor(bias);

  // Braced order is {size, layer_ids}: 64 bytes are shared by ids 0 and 1, and 32 bytes hold id 2.
  builder.addMemBlock({64, {0, 1}}).addMemBlock({32, {2}});
  builder.addOpenCLMemBlock({{4, 4}, {0}});
  return builder.finish();
}

}  // namespace nolktest
