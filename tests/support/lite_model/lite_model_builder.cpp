/*
 * Assembles a lite-model flatbuffer from plain definitions. The chained weights and add calls only
 * store them; finish serialises everything in one pass and returns a copy of the buffer. Each
 * table's strings, vectors and sub-tables are made before that table's builder starts, as
 * flatbuffers requires. A field is written only when its number is missing from the definition's
 * `omit` set, so tests can build tables that lack a field. Quantisation info follows `has_quant`
 * alone, never `omit`.
 */
#include "tests/support/lite_model/lite_model_builder.h"

#include <cstring>

namespace nolktest {

namespace lite = nolkllm::lite;

LiteModelBuilder::LiteModelBuilder() = default;

LiteModelBuilder& LiteModelBuilder::weights(uint8_t kind, std::vector<uint8_t> bytes) {
  weights_kind_ = kind;
  weights_ = std::move(bytes);
  return *this;
}

LiteModelBuilder& LiteModelBuilder::addLayer(LiteLayerDef layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

LiteModelBuilder& LiteModelBuilder::addTensor(LiteTensorDef tensor) {
  tensors_.push_back(std::move(tensor));
  return *this;
}

LiteModelBuilder& LiteModelBuilder::addMemBlock(LiteMemBlockDef block) {
  mem_blocks_.push_back(std::move(block));
  return *this;
}

LiteModelBuilder& LiteModelBuilder::addOpenCLMemBlock(LiteOpenCLMemBlockDef block) {
  opencl_mem_blocks_.push_back(std::move(block));
  return *this;
}

// The Direct helper first builds the four parameter vectors from the definition, then the table
// that points to them.
flatbuffers::Offset<lite::LiteQuantInfo> LiteModelBuilder::quantInfo(const LiteQuantDef& q) {
  return lite::CreateLiteQuantInfoDirect(fbb_, &q.param_0, &q.param_1, &q.scale, &q.zero_point);
}

flatbuffers::Offset<lite::LiteShape> LiteModelBuilder::shape(const std::vector<int32_t>& dims) {
  return lite::CreateLiteShapeDirect(fbb_, &dims);
}

flatbuffers::Offset<lite::LiteLayer> LiteModelBuilder::layer(const LiteLayerDef& l) {
  auto keep = [&l](int slot) { return l.omit.count(slot) == 0; };
  const auto name = fbb_.CreateString(l.name);
  const auto type = fbb_.CreateString(l.type);
  const auto bottom_name = fbb_.CreateVectorOfStrings(l.bottom_name);
  const auto top_name = fbb_.CreateVectorOfStrings(l.top_name);
  const auto input_ids = fbb_.CreateVector(l.input_ids);
  const auto output_ids = fbb_.CreateVector(l.output_ids);
  const auto weight_ids = fbb_.CreateVector(l.weight_ids);
  // Each output shape is a table of its own, so all are made before the vector that lists them.
  std::vector<flatbuffers::Offset<lite::LiteShape>> shapes;
  for (const auto& dims : l.outputs) shapes.push_back(shape(dims));
  const auto outputs = fbb_.CreateVector(shapes);
  // The offset is 0 when `has_quant` is false, and it is then never added.
  const auto quant = l.has_quant ? quantInfo(l.quant) : 0;
  const auto bottom_index = fbb_.CreateVector(l.bottom_index);

  lite::LiteLayerBuilder b(fbb_);
  if (keep(0)) b.add_name(name);
  if (keep(1)) b.add_type(type);
  if (keep(2)) b.add_id(l.id);
  if (keep(3)) b.add_bottom_name(bottom_name);
  if (keep(4)) b.add_top_name(top_name);
  if (keep(5)) b.add_input_ids(input_ids);
  if (keep(6)) b.add_output_ids(output_ids);
  if (keep(7)) b.add_weight_ids(weight_ids);
  if (keep(10)) b.add_outputs(outputs);
  if (l.has_quant) b.add_quant(quant);
  // param_type is written even when param is null. param itself needs both a set value and 13
  // kept, so a test can pair a type with no parameters.
  if (keep(12)) b.add_param_type(static_cast<lite::OpParam>(l.param_type));
  if (keep(13) && !l.param.IsNull()) b.add_param(l.param);
  if (keep(14)) b.add_bottom_index(bottom_index);
  return b.Finish();
}

flatbuffers::Offset<lite::LiteTensor> LiteModelBuilder::tensor(const LiteTensorDef& t) {
  auto keep = [&t](int slot) { return t.omit.count(slot) == 0; };
  const auto dims = shape(t.dims);
  const auto quant = t.has_quant ? quantInfo(t.quant) : 0;
  lite::LiteTensorBuilder b(fbb_);
  if (keep(2)) b.add_data_offset(t.data_offset);
  if (keep(3)) b.add_data_type(t.data_type);
  if (keep(4)) b.add_shape(dims);
  if (t.has_quant) b.add_quant(quant);
  if (keep(6)) b.add_fp16_data_offset(t.fp16_data_offset);
  return b.Finish();
}

// Only kinds 1, 9 and 10 carry data: 1 and 9 as bytes in data_1 or data_9, and 10 as 32-bit words
// in data_10. Any other kind writes the kind field alone.
flatbuffers::Offset<lite::LiteDataBlob> LiteModelBuilder::dataBlob() {
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> bytes;
  flatbuffers::Offset<flatbuffers::Vector<int32_t>> words;
  if (weights_kind_ == 1 || weights_kind_ == 9) bytes = fbb_.CreateVector(weights_);
  if (weights_kind_ == 10) {
    // Bytes are packed into words, rounded up with zero bytes: 6 bytes give 2 words whose last two
    // bytes are zero. memcpy keeps the host byte order, and empty weights give an empty vector
    // with no copy.
    std::vector<int32_t> w((weights_.size() + 3) / 4, 0);
    if (!weights_.empty()) std::memcpy(w.data(), weights_.data(), weights_.size());
    words = fbb_.CreateVector(w);
  }
  lite::LiteDataBlobBuilder b(fbb_);
  b.add_kind(weights_kind_);
  if (weights_kind_ == 1) b.add_data_1(bytes);
  if (weights_kind_ == 9) b.add_data_9(bytes);
  if (weights_kind_ == 10) b.add_data_10(words);
  return b.Finish();
}

std::vector<uint8_t> LiteModelBuilder::finish() {
  auto keep = [this](int slot) { return omit_.count(slot) == 0; };
  // Made first, so the weights sit at the end of the buffer as in converted models.
  const auto weights = dataBlob();
  const auto framework = fbb_.CreateString(framework_);
  const auto name = fbb_.CreateString(name_);
  std::vector<flatbuffers::Offset<lite::LiteLayer>> layers;
  for (const auto& l : layers_) layers.push_back(layer(l));
  const auto layer_vector = fbb_.CreateVector(layers);
  std::vector<flatbuffers::Offset<lite::LiteTensor>> tensors;
  for (const auto& t : tensors_) tensors.push_back(tensor(t));
  const auto tensor_vector = fbb_.CreateVector(tensors);
  std::vector<flatbuffers::Offset<lite::LiteMemBlock>> blocks;
  // The Direct helpers build each block's layer_ids (and the OpenCL extent) vector before its
  // table.
  for (const auto& m : mem_blocks_) blocks.push_back(lite::CreateLiteMemBlockDirect(fbb_, m.size, &m.layer_ids));
  const auto block_vector = fbb_.CreateVector(blocks);
  std::vector<flatbuffers::Offset<lite::LiteOpenCLMemBlock>> cl_blocks;
  for (const auto& m : opencl_mem_blocks_) {
    cl_blocks.push_back(lite::CreateLiteOpenCLMemBlockDirect(fbb_, &m.extent, &m.layer_ids));
  }
  const auto cl_block_vector = fbb_.CreateVector(cl_blocks);
  const auto input_ids = fbb_.CreateVector(input_ids_);
  const auto output_ids = fbb_.CreateVector(output_ids_);

  lite::LiteNetBuilder b(fbb_);
  if (keep(1)) b.add_framework(framework);
  if (keep(2)) b.add_name(name);
  if (keep(4)) b.add_feature_map_bytes(feature_map_bytes_);
  if (keep(5)) b.add_tensor_data_len(tensor_data_len_);
  if (keep(6)) b.add_layers(layer_vector);
  if (keep(7)) b.add_tensors(tensor_vector);
  if (keep(8)) b.add_mem_blocks(block_vector);
  if (keep(9)) b.add_opencl_mem_blocks(cl_block_vector);
  if (keep(10)) b.add_weights(weights);
  if (keep(11)) b.add_data_type(data_type_);
  if (keep(12)) b.add_data_format(data_format_);
  if (keep(13)) b.add_quant_type(quant_type_);
  if (keep(16)) b.add_input_ids(input_ids);
  if (keep(17)) b.add_output_ids(output_ids);
  // Closes the net as the buffer's root; the returned vector copies the finished bytes out of the
  // builder.
  fbb_.Finish(b.Finish());
  return std::vector<uint8_t>(fbb_.GetBufferPointer(), fbb_.GetBufferPointer() + fbb_.GetSize());
}

}  // namespace nolktest
