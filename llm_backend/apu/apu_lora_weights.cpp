/*
 * Reads LoRA adapter weights: the adapter dimensions give the expected byte size of each adapter
 * matrix, and the reader checks a weights file against such sizes before filling caller buffers.
 * read_lora_weights calls read_lora_header, which rewinds, so the stream position on entry does
 * not matter. It then checks the section count, the size table, the file length and each buffer
 * size, and reads sections only after every file-wide check passes.
 */
#include "llm_backend/apu/apu_lora_weights.h"

#include "base/file/open_file.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

apu_lora_dims builtin_lora_dims() {
  apu_lora_dims d;
  d.intermediate_size = 6912;
  d.hidden_size = 2560;
  d.kv_cache_size = 512;
  d.lora_rank = 32;
  d.lora_input_len = 16;
  d.target_modules = 14;
  d.lora_input_size = 224;
  return d;
}

const char* const kBuiltinLoraWeightsFiles[2] = {"/epoch_10_lora_weights_chunk_0.bin",
                                                 "/epoch_10_lora_weights_chunk_1.bin"};

// Each size is two bytes times rows times columns in 64 bits; with the builtin dimensions {32,
// 2560} gives 163840 bytes and {512, 32} gives 32768.
std::vector<int64_t> lora_target_module_sizes(const apu_lora_dims& d) {
  const int64_t r = d.lora_rank, h = d.hidden_size, k = d.kv_cache_size, i = d.intermediate_size;
  // Rows and columns of each {1, rows, columns} matrix.
  const int64_t shapes[14][2] = {{r, h}, {h, r}, {r, h}, {k, r}, {r, h}, {k, r}, {r, h},
                                 {h, r}, {r, h}, {i, r}, {r, h}, {i, r}, {r, i}, {h, r}};
  std::vector<int64_t> sizes;
  for (const auto& s : shapes) sizes.push_back(2 * s[0] * s[1]);
  return sizes;
}

void load_lora_bin(std::ifstream& in, const std::string& path) {
  // Only the kMissing outcome is logged here.
  if (nolkfile::open_regular("load_lora_bin", log_refused, in, path) == nolkfile::Opened::kMissing)
    QEL_LOGE("Failed to load Lora weights file: %s", path.c_str());
}

LoraHeader read_lora_header(std::istream& in) {
  LoraHeader header;
  if (!in) {
    QEL_LOGE("Lora weights not loaded.");
    return header;
  }
  // Rewinds so the header always comes from the first eight bytes, whatever was read before.
  in.seekg(0);
  unsigned char bytes[8];
  if (!in.read(reinterpret_cast<char*>(bytes), 8)) {
    QEL_LOGE("Lora weights not loaded.");
    return header;
  }
  // Little-endian regardless of host order; the top byte is widened to uint32 first because an int
  // with its high bit shifted in by 24 would overflow.
  header.version = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  header.n = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<uint32_t>(bytes[7]) << 24;
  // A newer version is only reported: the section count and every size are checked against the file
  // and the buffers before anything is read, so its sections are read only when they match this layout.
  header.ok = true;
  if (header.version > kLoraWeightsVersion)
    QEL_LOGE("Unsupported Lora bin version: %d. Supported version is <= %d", static_cast<int>(header.version),
             static_cast<int>(kLoraWeightsVersion));
  return header;
}

bool read_lora_weights(std::istream& in, const std::vector<void*>& buffers, const std::vector<size_t>& target_sizes) {
  if (!in) {
    QEL_LOGE("Lora weights not loaded.");
    return false;
  }
  const LoraHeader header = read_lora_header(in);
  if (!header.ok) return false;
  const size_t num_buffers = buffers.size();
  // Buffers and sizes pair by index, so their counts must match before either is used.
  if (num_buffers != target_sizes.size()) {
    QEL_LOGE("Check failed: numBuffers == targetSizes.size() (numBuffers = %d, targetSizes.size() = %d)",
             static_cast<int>(num_buffers), static_cast<int>(target_sizes.size()));
    return false;
  }
  // The section count is compared with the buffers and the file before any size is read, so a corrupt
  // count never drives a read or an allocation.
  if (header.n != num_buffers) {
    QEL_LOGE("Mismatch number of Lora inputs: Expected %d but have %d.", static_cast<int>(num_buffers),
             static_cast<int>(header.n));
    return false;
  }
  in.seekg(0, std::ios::end);
  const int64_t file_size = static_cast<int64_t>(in.tellg());
  // The size table follows the 8-byte header at 4 bytes per section, so 14 sections put the first
  // section at byte 64.
  const int64_t section_offset = 8 + 4 * static_cast<int64_t>(header.n);
  if (file_size < section_offset) {
    QEL_LOGE("Check failed: loraWeightsFileSize == loraWeightSectionOffset (loraWeightsFileSize = %d, "
             "loraWeightSectionOffset = %d)",
             static_cast<int>(file_size), static_cast<int>(section_offset));
    return false;
  }
  std::vector<uint32_t> sizes(header.n);
  in.seekg(8);
  // Summed in 64 bits so the uint32 sizes cannot wrap the total.
  int64_t described = 0;
  for (uint32_t& size : sizes) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) {
      QEL_LOGE("Lora weights not loaded.");
      return false;
    }
    size = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    described += size;
  }
  const int64_t available = file_size - section_offset;
  // The table must describe exactly the bytes after it, so trailing or missing data fails.
  if (described != available) {
    QEL_LOGE("Mismatch of Lora weights sizes available in the actual file (%d) and sizes described in the bin (%d).",
             static_cast<int>(available), static_cast<int>(described));
    return false;
  }
  int64_t targets = 0;
  for (size_t t : target_sizes) targets += static_cast<int64_t>(t);
  // Equal totals still allow a per-section mismatch, which is checked below.
  if (targets != available) {
    QEL_LOGE("Mismatch between Lora input buffer total size (%d) and actual Lora weights size (%d)",
             static_cast<int>(targets), static_cast<int>(available));
    return false;
  }
  in.seekg(section_offset);
  for (size_t i = 0; i < num_buffers; ++i) {
    // Checked before each read so no section writes past its buffer; sections already read stay in
    // earlier buffers when a later one fails.
    if (sizes[i] != target_sizes[i]) {
      QEL_LOGE("Lora input %d: Expected to read %d but require %d instead.", static_cast<int>(i),
               static_cast<int>(sizes[i]), static_cast<int>(target_sizes[i]));
      return false;
    }
    QEL_LOGD("Reading %d-th Lora weights of size %d", static_cast<int>(i), static_cast<int>(sizes[i]));
    if (!in.read(static_cast<char*>(buffers[i]), sizes[i])) {
      QEL_LOGE("Failed reading %d-th Lora weights.", static_cast<int>(i));
      return false;
    }
  }
  return true;
}

}  // namespace qel
