#include "inference/core/llm/llm_weights_file.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <utility>

#include "inference/core/llm/llm_weights_format.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {

using namespace llm_weights;

constexpr const char* kFunc = "loadWeightsFile";

// Bounds-checked little-endian reads over the file buffer.
class FileView {
 public:
  FileView(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  size_t length() const { return length_; }
  const uint8_t* at(uint64_t offset) const { return data_ + offset; }

  // True when a read ending at `end` stays inside the file; otherwise logs that end.
  bool fits(uint64_t end) const {
    if (end <= length_) return true;
    NOLK_LOGE_F(kFunc, "fp [%lu] is out of file_length, load weights failed.", static_cast<unsigned long>(end));
    return false;
  }
  int32_t i32(uint64_t offset) const {
    int32_t v;
    std::memcpy(&v, data_ + offset, sizeof v);
    return v;
  }
  int64_t i64(uint64_t offset) const {
    int64_t v;
    std::memcpy(&v, data_ + offset, sizeof v);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t length_;
};

// Bytes of raw data for `count` elements of a record's data type; 0 for codes without an element size.
// Values per fp16 scale as the readers of types 6 and 8 take them.
constexpr uint64_t kScaleBlockValues = 32;

uint64_t dataBytes(int32_t data_type, uint64_t count) {
  static const uint64_t kElementBytes[] = {0, 4, 2, 1, 2, 4, 1, 2};
  if (data_type == kDataTypeInt4Blocks) return count / 2;
  if (data_type > 0 && data_type < 8) return count * kElementBytes[data_type];
  return 0;
}

bool readTables(const FileView& file, LLMWeightsFile* out, uint64_t* fp) {
  int32_t table_num = file.i32(kTableNumOffset);
  if (table_num < 0) {
    NOLK_LOGE_F(kFunc, "table_num [%d] is negative, load weights failed.", table_num);
    return false;
  }
  uint64_t sizes_end = kTableSizesOffset + 4 * static_cast<uint64_t>(table_num);
  if (!file.fits(sizes_end)) return false;
  // Summed in 64 bits: a sum that wraps in 32 bits would claim a short section as complete.
  uint64_t sum = 0;
  for (int32_t i = 0; i < table_num; ++i) {
    int32_t size = file.i32(kTableSizesOffset + 4 * static_cast<uint64_t>(i));
    if (size < 0) {
      NOLK_LOGE_F(kFunc, "table %d size [%d] is negative, load weights failed.", i, size);
      return false;
    }
    sum += static_cast<uint64_t>(size);
  }
  if (!file.fits(sizes_end + sum)) return false;
  // The runtime reads the tables at fixed offsets up to kTableSectionSize.
  if (sum < kTableSectionSize) {
    NOLK_LOGE_F(kFunc, "table data size [%lu] is less than %zu, load weights failed.",
                static_cast<unsigned long>(sum), kTableSectionSize);
    return false;
  }
  out->table_data.reset(static_cast<uint8_t*>(std::malloc(sum)));
  if (!out->table_data) {
    NOLK_LOGE_F(kFunc, "alloc table data failed.");
    return false;
  }
  std::memcpy(out->table_data.get(), file.at(sizes_end), sum);
  out->table_size = sum;
  *fp = sizes_end + sum;
  return true;
}

// Reads the record at *fp (name, dims and the ints of the fixed part) and moves *fp past it.
bool readRecord(const FileView& file, uint64_t* fp, LLMWeightRecord* rec) {
  if (!file.fits(*fp + kRecordFixedSize)) return false;
  int32_t name_len = file.i32(*fp + kRecordNameLenOffset);
  int32_t ndims = file.i32(*fp + kRecordNdimsOffset);
  if (name_len < 0 || ndims < 0) {
    NOLK_LOGE_F(kFunc, "tensor record at [%lu] has name_len %d and ndims %d, load weights failed.",
                static_cast<unsigned long>(*fp), name_len, ndims);
    return false;
  }
  rec->data_offset = file.i64(*fp + kRecordDataOffsetOffset);
  rec->data_type = file.i32(*fp + kRecordDataTypeOffset);
  rec->role_extra = file.i32(*fp + kRecordRoleExtraOffset);
  int32_t group_size = file.i32(*fp + kRecordGroupSizeOffset);
  int32_t layout_code = file.i32(*fp + kRecordLayoutCodeOffset);
  uint64_t dims_at = *fp + kRecordFixedSize;
  uint64_t name_at = dims_at + 4 * static_cast<uint64_t>(ndims);
  if (!file.fits(name_at)) return false;
  if (!file.fits(name_at + static_cast<uint64_t>(name_len))) return false;
  rec->dims.resize(ndims);
  for (int32_t d = 0; d < ndims; ++d) rec->dims[d] = file.i32(dims_at + 4 * static_cast<uint64_t>(d));
  rec->name.assign(reinterpret_cast<const char*>(file.at(name_at)), name_len);
  rec->role = ndims == 1 ? kRoleOneValue : kRoleFullShape;
  if (rec->data_type == kDataTypeInt8 || rec->data_type == kDataTypeInt4Blocks) {
    rec->group_size = group_size;
    rec->layout_code = layout_code;
  }
  *fp = name_at + static_cast<uint64_t>(name_len);
  return true;
}

// |product of dims| in 64 bits; false when it does not fit (no file could hold such a tensor).
bool elementCount(const std::vector<int>& dims, int64_t* count) {
  int64_t n = 1;
  for (int d : dims) {
    int64_t a = d < 0 ? -static_cast<int64_t>(d) : d;
    if (__builtin_mul_overflow(n, a, &n) || n > std::numeric_limits<int64_t>::max() / 4) return false;
  }
  *count = n;
  return true;
}

// Places the record's data in the region: the data, and for types 6 and 8 the scale plane after it,
// must lie inside the file.
bool placeData(const FileView& file, uint64_t region_offset, LLMWeightRecord* rec) {
  if (rec->data_offset < 0) {
    NOLK_LOGE_F(kFunc, "tensor [%s] data offset %" PRId64 " is negative, load weights failed.", rec->name.c_str(),
                rec->data_offset);
    return false;
  }
  uint64_t start = region_offset + static_cast<uint64_t>(rec->data_offset);
  if (!file.fits(start)) return false;
  if (!elementCount(rec->dims, &rec->element_count)) {
    NOLK_LOGE_F(kFunc, "tensor [%s] element count overflows, load weights failed.", rec->name.c_str());
    return false;
  }
  // A dim of 0 leaves the record no data, which no operator can use; placed anywhere, it would pass every
  // fits-in-the-file check while the operator still reads its first two dims' worth.
  if (rec->element_count == 0) {
    NOLK_LOGE_F(kFunc, "tensor [%s] has a dim of 0 and holds no values, load weights failed.", rec->name.c_str());
    return false;
  }
  uint64_t count = static_cast<uint64_t>(rec->element_count);
  rec->data_size = dataBytes(rec->data_type, count);
  if (!file.fits(start + rec->data_size)) return false;
  rec->data = file.at(start);
  if (rec->data_type == kDataTypeInt8 || rec->data_type == kDataTypeInt4Blocks) {
    rec->second_region = rec->data + rec->data_size;
    // One fp16 scale per group of values. The embedding leaves read one per 32 values whatever the record
    // says, so the plane must cover that too.
    const uint64_t per_scale = rec->group_size > 0 && static_cast<uint64_t>(rec->group_size) < kScaleBlockValues
                                   ? static_cast<uint64_t>(rec->group_size)
                                   : kScaleBlockValues;
    if (!file.fits(start + rec->data_size + count / per_scale * 2)) return false;
  }
  return true;
}

}  // namespace

const float* LLMWeightsFile::tableF16ToF32() const {
  return table_data ? reinterpret_cast<const float*>(table_data.get() + kTableF16ToF32Offset) : nullptr;
}
const uint16_t* LLMWeightsFile::tableGeluF16() const {
  return table_data ? reinterpret_cast<const uint16_t*>(table_data.get() + kTableGeluF16Offset) : nullptr;
}
const uint16_t* LLMWeightsFile::tableSiluF16() const {
  return table_data ? reinterpret_cast<const uint16_t*>(table_data.get() + kTableSiluF16Offset) : nullptr;
}
const uint16_t* LLMWeightsFile::tableExpF16() const {
  return table_data ? reinterpret_cast<const uint16_t*>(table_data.get() + kTableExpF16Offset) : nullptr;
}

bool loadWeightsFile(const uint8_t* data, size_t length, LLMWeightsFile* out) {
  *out = LLMWeightsFile();
  FileView file(data, data ? length : 0);
  // Built aside and handed over only when complete, so a failure leaves nothing allocated.
  LLMWeightsFile loaded;
  if (!file.fits(4) || !file.fits(8)) return false;
  int32_t tensor_num = file.i32(kTensorNumOffset);
  if (!file.fits(12)) return false;
  uint64_t fp = 0;
  if (!readTables(file, &loaded, &fp)) return false;
  NOLK_LOGD("tensor_num = %d", tensor_num);

  // The region starts after the last record, so all records are read before any data is placed.
  // A count below 1 means no records. Records grow as they are read: each takes at least
  // kRecordFixedSize bytes of the file, so a large count cannot claim memory the file does not back.
  std::vector<LLMWeightRecord> records;
  for (int32_t i = 0; i < tensor_num; ++i) {
    records.emplace_back();
    if (!readRecord(file, &fp, &records.back())) return false;
  }
  loaded.weights_region = file.at(fp);
  loaded.weights_size = length - fp;
  NOLK_LOGD("llm weights size = %zu bytes. file length = %zu, total_offset = %zu",
            static_cast<size_t>(loaded.weights_size), length, static_cast<size_t>(fp));

  for (LLMWeightRecord& rec : records) {
    if (!placeData(file, fp, &rec)) return false;
    loaded.tensor_map.emplace(rec.name, std::move(rec));  // a repeated name keeps the first record
  }
  *out = std::move(loaded);
  return true;
}

}  // namespace nolkllm
