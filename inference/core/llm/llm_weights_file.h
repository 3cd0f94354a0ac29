// Loader of the LLM weights file (layout in llm_weights_format.h): the lookup tables, one record per
// weight tensor, and the weights region the records point into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nolkllm {

// One weight tensor of the file. The data pointers point into the file buffer, which must outlive it.
struct LLMWeightRecord {
  std::string name;
  std::vector<int> dims;
  int64_t data_offset = 0;   // from the start of the weights region
  int32_t data_type = 0;
  int32_t role = 0;          // 501 for a one-dim tensor, else 500
  int32_t role_extra = 0;    // the record's int carried after the role code
  int32_t group_size = 0;    // set for types 6 and 8 only, else 0
  int32_t layout_code = 0;   // set for types 6 and 8 only, else 0
  int64_t element_count = 0; // |product of dims|
  const uint8_t* data = nullptr;
  uint64_t data_size = 0;    // bytes of raw data (0 for a type without an element size)
  const uint8_t* second_region = nullptr;  // the scale plane after the data (types 6 and 8), else null
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct LLMWeightsFile {
  // malloc copy of all tables, at least kTableSectionSize bytes. The runtime takes it over with
  // table_data.release() and frees it with free().
  std::unique_ptr<uint8_t, FreeDeleter> table_data;
  size_t table_size = 0;
  const uint8_t* weights_region = nullptr;  // into the file buffer
  uint64_t weights_size = 0;
  // By name; of two records with one name the first is kept.
  std::map<std::string, LLMWeightRecord> tensor_map;

  const float* tableF16ToF32() const;
  const uint16_t* tableGeluF16() const;
  const uint16_t* tableSiluF16() const;
  const uint16_t* tableExpF16() const;
};

// Reads the weights file held in `data` (`length` bytes) into `out`. Every offset and size is checked
// against the file; on failure an error is logged, false returned and `out` left empty.
bool loadWeightsFile(const uint8_t* data, size_t length, LLMWeightsFile* out);

}  // namespace nolkllm
