// LoRA adapters: their dimensions, the shapes of the adapter matrices (target modules), and the reader
// of a LoRA weights file (little-endian: uint32 version, uint32 section count n, n uint32 section
// sizes, then the sections back to back up to the end of the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

namespace qel {

struct apu_lora_dims {
  int32_t intermediate_size = 0;
  int32_t hidden_size = 0;
  int32_t kv_cache_size = 0;
  int32_t lora_rank = 0;
  int32_t lora_input_len = 0;
  int32_t target_modules = 0;
  int32_t lora_input_size = 0;
};

// The dimensions of an adapter without a JSON configuration, and its two weights files (appended to
// the adapter directory).
apu_lora_dims builtin_lora_dims();
extern const char* const kBuiltinLoraWeightsFiles[2];

// The byte sizes of the 14 adapter matrices (two bytes per value), in input order.
std::vector<int64_t> lora_target_module_sizes(const apu_lora_dims& dims);

// The highest weights-file version this reader knows.
constexpr uint32_t kLoraWeightsVersion = 1;

// Opens `path` for binary reading; a failure is logged and leaves the stream failed.
void load_lora_bin(std::ifstream& in, const std::string& path);

struct LoraHeader {
  bool ok = false;  // the eight bytes were read
  uint32_t version = 0;
  uint32_t n = 0;  // number of sections
};
// Reads the eight header bytes from the start of the stream; a version above kLoraWeightsVersion is
// logged, not refused.
LoraHeader read_lora_header(std::istream& in);

// Reads section i into buffers[i], after checking the section count and sizes against the file and
// against `target_sizes` (the buffers' sizes). False after a logged mismatch or read failure.
bool read_lora_weights(std::istream& in, const std::vector<void*>& buffers, const std::vector<size_t>& target_sizes);

}  // namespace qel
