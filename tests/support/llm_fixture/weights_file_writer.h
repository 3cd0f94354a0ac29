// Writes LLM weights files: the computed table block, one record per tensor, then the weights region.
//
//   WeightsFileWriter w;
//   w.addFp32("embed", {E, V}, embed_values).addFp16("norm.gamma", {E}, gamma);
//   w.add("lm_head", {K, N}, 8, packed_and_scales.data(), packed_and_scales.size(), 32, 0);
//   std::string file = w.bytes();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nolktest {

// Every field of one record, for files that place data by hand (overlapping, past the end, ...).
struct WeightsRecordFields {
  std::string name;
  std::vector<int> dims;
  int32_t data_type = 1;
  int64_t data_offset = 0;  // from the start of the weights region
  int32_t role_extra = 0;
  int32_t group_size = 0;
  int32_t layout_code = 0;
};

class WeightsFileWriter {
 public:
  // Appends `size` bytes of tensor data to the region and a record over them. For types 6 and 8 the
  // bytes are the values followed by their fp16 scale plane.
  WeightsFileWriter& add(const std::string& name, const std::vector<int>& dims, int32_t data_type,
                         const void* data, size_t size, int32_t group_size = 0, int32_t layout_code = 0);
  // fp32 / fp16 tensors from float values (one per element; fp16 rounds to nearest even).
  WeightsFileWriter& addFp32(const std::string& name, const std::vector<int>& dims, const std::vector<float>& values);
  WeightsFileWriter& addFp16(const std::string& name, const std::vector<int>& dims, const std::vector<float>& values);

  // Low level: region bytes (returns their offset in the region) and records given field by field.
  int64_t appendData(const void* data, size_t size);
  WeightsFileWriter& addRecord(const WeightsRecordFields& record);

  // The whole file.
  std::string bytes() const;

  // The records and region of a well-formed file (tables are rewritten by bytes()), so tests can edit
  // a record of a generated file; throws on a file too short for what it declares.
  static WeightsFileWriter parse(const std::string& file);
  std::vector<WeightsRecordFields>& records() { return records_; }

 private:
  std::vector<WeightsRecordFields> records_;
  std::string region_;
};

}  // namespace nolktest
