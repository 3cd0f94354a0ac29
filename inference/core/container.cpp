/*
 * Shape helpers for containers. elementCount and sliceCount check sizes in 64 bits, and setShape,
 * used by both constructors, stores the dims and the count.
 */
#include "inference/core/container.h"

#include <climits>
#include <cstdlib>

#include "base/log/nolk_log.h"

namespace nolkllm {

int64_t elementCount(const std::vector<int>& dims, int64_t empty) {
  if (dims.empty()) return empty;
  int64_t count = 1;
  for (int d : dims) {
    // Absolute values, so a negative dim counts by its size. The check after each multiply stops
    // at the first overflow: {65536, 65536} gives -1, and any zero dim gives 0.
    count *= std::llabs(d);
    if (count > INT_MAX) return -1;
  }
  return count;
}

int64_t sliceCount(int64_t count, int offset, int length, const std::string& name, const char* file,
                   const char* func) {
  // A length of 0 or less takes the whole count, so only offset 0 passes. For example, count 10,
  // offset 4 and length 0 gives n 10, which exceeds 6 and returns -1.
  const int64_t n = length > 0 ? length : count;
  if (offset < 0 || offset > count || n > count - offset) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "slice of %lld elements at %d is outside the %lld elements of [%s].", file,
             func, static_cast<long long>(n), offset, static_cast<long long>(count), name.c_str());
    return -1;
  }
  return n;
}

int Container::dim(int i) const {
  if (i < 0 || i >= static_cast<int>(dims_.size())) {
    NOLK_LOGE("Dim index: %d out of bound.", i);
    return 0;
  }
  return dims_[i];
}

void Container::setShape(const std::vector<int>& shape, int ndims) {
  if (shape.empty()) {
    // Without a shape, dims become ndims zeros and count_ keeps its prior value.
    dims_.assign(ndims > 0 ? ndims : 0, 0);
    return;
  }
  dims_ = shape;
  const int64_t count = elementCount(shape);
  if (count < 0) NOLK_LOGE("Element count of [%s] overflows.", name_.c_str());
  // An overflowing shape stores -1 here, which blocks and copies refuse.
  count_ = static_cast<int>(count);
}

FeatureMap::FeatureMap(const FeatureInfo& info, int ndims) {
  name_ = info.name;
  id_ = info.id;
  data_format_ = info.data_format;
  setShape(info.shape, ndims);
}

Tensor::Tensor(const TensorInfo& info, int ndims) {
  name_ = info.name;
  id_ = info.id;
  has_data_ = info.has_data;
  setShape(info.shape, ndims);
  data_offset_ = info.data_offset;
  index_ = info.index;
  role_ = info.role;
  role_extra_ = info.role_extra;
  data_type_ = info.data_type;
  fp16_offset_ = info.fp16_offset;
}

Tensor::~Tensor() { std::free(buffer_); }

}  // namespace nolkllm
