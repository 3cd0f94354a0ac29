/*
 * Builds the three-layer classic net with the lite model builder: an input layer, a layer adding
 * one weight, and a last layer whose operator the options choose. NetOptions set the layout code,
 * the added value, a twin input and the size each memory block asks for, and the builder's finish
 * returns the model bytes.
 */
#include "tests/inference/nolk/classic/classic_models.h"

#include <cstring>

#include "tests/support/lite_model/lite_model_builder.h"

namespace classictest {

namespace {

// The weight's value, then zeros to a whole channel block: a blocked layout stores a one-value tensor as
// four elements, all of which must lie in the weights area.
std::vector<uint8_t> weightBlockBytes(float v) {
  std::vector<uint8_t> b(16, 0);
  std::memcpy(b.data(), &v, 4);
  return b;
}

}  // namespace

std::vector<uint8_t> classicModel(const NetOptions& options) {
  nolktest::LiteModelBuilder b;
  b.framework("caffe").dataType(4).dataFormat(options.format_code).weights(1, weightBlockBytes(options.add)).tensorDataLen(16);
  // With twin_input, input id 3 is the copy of the data layer added below, so two inputs share the
  // name "data".
  b.inputIds(options.twin_input ? std::vector<int32_t>{0, 3} : std::vector<int32_t>{0}).outputIds({2});
  nolktest::LiteLayerDef data;
  data.name = "data";
  data.type = "DataInput";
  data.outputs = {{1, 3, 4, 4}};
  b.addLayer(data);
  nolktest::LiteLayerDef add;
  add.name = "add";
  add.type = "AddWeight";
  add.id = 1;
  add.bottom_name = {"data"};
  add.bottom_index = {0};
  add.input_ids = {0};
  add.weight_ids = {0};
  add.outputs = {{1, 3, 4, 4}};
  add.param_type = classictest::kAddWeightOp;
  add.param = nolkllm::lite::CreateOpParam3(b.fbb()).Union();
  b.addLayer(add);
  // Copied from add so the shape and bottom index carry over; only the fields set below change.
  nolktest::LiteLayerDef last = add;
  last.name = "out";
  last.type = "Double";
  last.id = 2;
  last.bottom_name = {"add"};
  last.input_ids = {1};
  // Only a last AddWeight reads the weight again.
  last.weight_ids = options.last_op == classictest::kAddWeightOp ? std::vector<int32_t>{0} : std::vector<int32_t>{};
  last.param_type = static_cast<uint8_t>(options.last_op);
  // Any other last_op, such as 8, keeps add's param, with only the type code changed.
  if (options.last_op == classictest::kAddWeightOp) last.param = nolkllm::lite::CreateOpParam3(b.fbb()).Union();
  if (options.last_op == classictest::kDoubleOp) last.param = nolkllm::lite::CreateOpParam5(b.fbb()).Union();
  if (options.last_op == classictest::kFailOp) last.param = nolkllm::lite::CreateOpParam6(b.fbb()).Union();
  if (options.last_op == classictest::kNarrowOp) last.param = nolkllm::lite::CreateOpParam9(b.fbb()).Union();
  b.addLayer(last);
  if (options.twin_input) {
    data.id = 3;
    b.addLayer(data);
  }
  nolktest::LiteTensorDef weight;
  weight.dims = {1};
  weight.data_type = 4;
  b.addTensor(weight);
  // The blocked layout pads the three channels to four.
  const int32_t block = options.block != 0 ? options.block : options.format_code == 2 ? 64 : 48;
  // One block per layer, in layer order.
  b.addMemBlock({block, {0}}).addMemBlock({block, {1}}).addMemBlock({block, {2}});
  return b.finish();
}

}  // namespace classictest
