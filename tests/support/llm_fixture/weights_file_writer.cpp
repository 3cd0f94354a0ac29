/*
 * Writes and reads back the LLM weights file. The add* calls append each tensor's raw bytes to a
 * single data region and keep its metadata as a record. bytes() writes the counts, the four table
 * sizes, the computed table block, every record (fixed part, then dims, then name) and finally the
 * region. parse walks the same layout in reverse and returns a writer that can be extended and
 * written again. Record data offsets are counted from the start of the region, not the file.
 */
#include "tests/support/llm_fixture/weights_file_writer.h"

#include <cstring>
#include <stdexcept>

#include "inference/core/llm/llm_weights_format.h"
#include "tests/support/llm_fixture/llm_tables.h"

namespace nolktest {

namespace {

using namespace nolkllm::llm_weights;

template <typename T>
void putLE(std::string* out, T value) {  // the target is little-endian, like the file
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T getAt(const std::string& in, size_t offset) {
  // Each read is bounds-checked, so a truncated file throws invalid_argument instead of reading
  // past the end.
  if (offset + sizeof(T) > in.size()) throw std::invalid_argument("weights file too short");
  T value;
  std::memcpy(&value, &in[offset], sizeof value);
  return value;
}

template <typename T>
void putAt(std::string* out, size_t offset, T value) {
  // No bounds check here; callers write only inside the zero-filled fixed part of a record.
  std::memcpy(&(*out)[offset], &value, sizeof value);
}

size_t elementCount(const std::vector<int>& dims) {
  size_t n = 1;
  // Magnitudes are multiplied, so dims {-2, 3} count 6 elements, and empty dims count 1.
  for (int d : dims) n *= static_cast<size_t>(d < 0 ? -d : d);
  return n;
}

void checkCount(const std::string& name, const std::vector<int>& dims, size_t values) {
  // The check runs before any bytes are appended, so a mismatch leaves the region and the records
  // unchanged.
  if (elementCount(dims) != values) throw std::invalid_argument("tensor " + name + ": value count does not match dims");
}

}  // namespace

WeightsFileWriter& WeightsFileWriter::add(const std::string& name, const std::vector<int>& dims, int32_t data_type,
                                          const void* data, size_t size, int32_t group_size, int32_t layout_code) {
  WeightsRecordFields record;
  record.name = name;
  record.dims = dims;
  record.data_type = data_type;
  // The data goes in before the record is added, so the record gets the region size from before
  // this append as its offset.
  record.data_offset = appendData(data, size);
  record.group_size = group_size;
  record.layout_code = layout_code;
  return addRecord(record);
}

WeightsFileWriter& WeightsFileWriter::addFp32(const std::string& name, const std::vector<int>& dims,
                                              const std::vector<float>& values) {
  checkCount(name, dims, values.size());
  return add(name, dims, kDataTypeFp32, values.data(), values.size() * sizeof(float));
}

WeightsFileWriter& WeightsFileWriter::addFp16(const std::string& name, const std::vector<int>& dims,
                                              const std::vector<float>& values) {
  checkCount(name, dims, values.size());
  std::vector<uint16_t> halves;
  halves.reserve(values.size());
  // Each value is rounded to the nearest fp16, ties to even; values past 65504 may become
  // infinity.
  for (float v : values) halves.push_back(floatToHalf(v));
  return add(name, dims, kDataTypeFp16, halves.data(), halves.size() * sizeof(uint16_t));
}

int64_t WeightsFileWriter::appendData(const void* data, size_t size) {
  // The offset is the number of bytes already in the region: after a 3-element fp32 tensor, the
  // next data starts at 12.
  int64_t offset = static_cast<int64_t>(region_.size());
  region_.append(static_cast<const char*>(data), size);
  return offset;
}

WeightsFileWriter& WeightsFileWriter::addRecord(const WeightsRecordFields& record) {
  records_.push_back(record);
  return *this;
}

WeightsFileWriter WeightsFileWriter::parse(const std::string& file) {
  WeightsFileWriter out;
  const int32_t records = getAt<int32_t>(file, kTensorNumOffset);
  const int32_t tables = getAt<int32_t>(file, kTableNumOffset);
  // The sizes take 4 bytes per table, so the scan starts after them and then skips each table's
  // bytes. This places `at` at the first record.
  size_t at = kTableSizesOffset + 4 * static_cast<size_t>(tables);
  for (int32_t i = 0; i < tables; ++i) at += getAt<uint32_t>(file, kTableSizesOffset + 4 * static_cast<size_t>(i));
  for (int32_t i = 0; i < records; ++i) {
    WeightsRecordFields r;
    const int32_t name_len = getAt<int32_t>(file, at + kRecordNameLenOffset);
    const int32_t ndims = getAt<int32_t>(file, at + kRecordNdimsOffset);
    r.data_offset = getAt<int64_t>(file, at + kRecordDataOffsetOffset);
    r.data_type = getAt<int32_t>(file, at + kRecordDataTypeOffset);
    r.role_extra = getAt<int32_t>(file, at + kRecordRoleExtraOffset);
    r.group_size = getAt<int32_t>(file, at + kRecordGroupSizeOffset);
    r.layout_code = getAt<int32_t>(file, at + kRecordLayoutCodeOffset);
    at += kRecordFixedSize;
    // The dims follow the fixed part, four bytes each, before the name.
    for (int32_t d = 0; d < ndims; ++d, at += 4) r.dims.push_back(getAt<int32_t>(file, at));
    // A negative or overlong name length throws instead of letting substr take a short name.
    if (name_len < 0 || at + static_cast<size_t>(name_len) > file.size()) {
      throw std::invalid_argument("weights file too short");
    }
    r.name = file.substr(at, static_cast<size_t>(name_len));
    at += static_cast<size_t>(name_len);
    out.records_.push_back(r);
  }
  // Everything after the last record is the data region; if the records end at the end of the
  // file, the region is empty.
  out.region_ = file.substr(at);
  return out;
}

std::string WeightsFileWriter::bytes() const {
  // The table block goes in as the four tables at their fixed offsets.
  static const int32_t kTableSizes[] = {kTableGeluF16Offset - kTableF16ToF32Offset,
                                        kTableSiluF16Offset - kTableGeluF16Offset,
                                        kTableExpF16Offset - kTableSiluF16Offset,
                                        kTableSectionSize - kTableExpF16Offset};
  std::string out;
  // The record count comes first; parse reads it back at kTensorNumOffset.
  putLE<int32_t>(&out, static_cast<int32_t>(records_.size()));
  putLE<int32_t>(&out, 0);
  // The table count is four, matching the four entries of kTableSizes written next.
  putLE<int32_t>(&out, 4);
  for (int32_t size : kTableSizes) putLE<int32_t>(&out, size);
  out += llmTableBlock();
  for (const WeightsRecordFields& r : records_) {
    // The fixed part starts zero-filled, so any byte not written by putAt stays zero.
    std::string fixed(kRecordFixedSize, '\0');
    putAt<int32_t>(&fixed, kRecordNameLenOffset, static_cast<int32_t>(r.name.size()));
    putAt<int32_t>(&fixed, kRecordNdimsOffset, static_cast<int32_t>(r.dims.size()));
    putAt<int64_t>(&fixed, kRecordDataOffsetOffset, r.data_offset);
    putAt<int32_t>(&fixed, kRecordDataTypeOffset, r.data_type);
    putAt<int32_t>(&fixed, kRecordRoleExtraOffset, r.role_extra);
    putAt<int32_t>(&fixed, kRecordGroupSizeOffset, r.group_size);
    putAt<int32_t>(&fixed, kRecordLayoutCodeOffset, r.layout_code);
    out += fixed;
    for (int d : r.dims) putLE<int32_t>(&out, d);
    out += r.name;
  }
  // The region goes last, so each data_offset is taken from the region's start, as appendData
  // produced it.
  out += region_;
  return out;
}

}  // namespace nolktest
